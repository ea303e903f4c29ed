# One line per unit-test file: the file's name, then the libraries it needs.
pellux_unit_test(request_response_test pellux_internal)
pellux_unit_test(scram_test pellux_internal)
pellux_unit_test(auth_test pellux_internal)
pellux_unit_test(config_test pellux_config)
pellux_unit_test(bson_test pellux_internal)
pellux_unit_test(protocol_test pellux_internal)
pellux_unit_test(json_test pellux_internal)
