#pragma once

// Which fields of a request's trailer section go on to the server a request is sent to.

#include <string_view>

#include "types/http/header_map.hpp"

namespace tarvex::http {

// False for a field that only means something in the header section: one that frames, routes,
// authenticates or modifies the request, a connection's own field, or one a proxy writes
// itself about the client. Sent as a trailer, such a field is dropped instead of passed on,
// since a server that merges trailers into the head would take it as the client's header and,
// for the forwarding fields, as the proxy's word about the client.
bool forwardable_request_trailer(std::string_view name) noexcept;

// Removes the fields that forwardable_request_trailer refuses.
void drop_head_only_trailers(HeaderMap& trailers);

}  // namespace tarvex::http
