// What every libcurl transfer of the program shares: the one-time global set-up and the
// options that bound and secure a transfer.
#pragma once

#include <curl/curl.h>

namespace pellux::config {

// curl_global_init, once per process, before the first handle is made.
void CurlGlobalInit();

// No signals (transfers run on background threads), connect and total time-outs in
// milliseconds, TLS peer and host name verified, http and https only.
void SetTransferBounds(CURL* c, long connectTimeoutMs, long totalTimeoutMs);

}  // namespace pellux::config
