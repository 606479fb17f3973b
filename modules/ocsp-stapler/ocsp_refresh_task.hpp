#pragma once

// The one background task that fetches and refreshes the cached OCSP responses.

#include <boost/asio/awaitable.hpp>

#include "modules/ocsp-stapler/ocsp_service.hpp"

namespace tarvex::ocsp_stapler {

// Runs on a strand of the secondary runtime until the process ends.
boost::asio::awaitable<void> ocsp_background_task(std::shared_ptr<OcspService> service);

}  // namespace tarvex::ocsp_stapler
