// What an HTTP response whose status the caller did not accept (every caller accepts 200 only)
// means as a failed communication step: the failure reason of the telemetry schema and a
// message naming the exchange, logged once on "comm" as it is decided.
#pragma once

#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "CommResult.h"

namespace vesk::dem {

// The failed step: value status, the reason, the message; logs
// "HTTP request failed: reason={}, message={}" with the reason's name at error level.
CommResult<std::uint32_t> HttpFailure(std::uint32_t status, DemFailureReason reason,
                                      std::string message);

// The class of a response's status, in this order: below 200; 300 to 399 with a non-empty
// Location field ("Redirecting to ..."; the field name matched in any case) or without one;
// 400 to 499; 200 to 299 ("Unexpected"); 500 and above. label names the exchange in the message
// ("veskd report", "veskd get config(/office_info)"). A redirect is reported, never followed.
CommResult<std::uint32_t> classifyHttpResponse(
    const boost::beast::http::response_header<>& response, std::string_view label);

}  // namespace vesk::dem
