# One line per unit-test file: the file's name, then the libraries it needs.
