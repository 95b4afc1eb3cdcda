// Pieces shared by the HTTP client backends (not part of the public interface).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace wendlo::platform::detail {

// True when `m` is a non-empty HTTP token (the characters RFC 9110 allows in a method).
bool validMethod(std::string_view m);

// An absolute http:// or https:// URL with a host; checked before anything is sent.
bool validURL(std::string_view url);

// "Get \"url\": <cause>" with the cause (and its kind) kept.
Error requestError(std::string_view method, std::string_view url, const Error& cause);

// A request that cannot be formed (bad method or URL); kind Decode, nothing was sent.
Error badRequest(std::string_view method, std::string_view url, std::string_view why);

// Checks method, URL and every header (a token name, no CR, LF or NUL in the value) before
// anything is sent; the error is badRequest's.
Result<> checkRequest(const HttpRequest& req);

// The earlier of now + timeout (unless zero) and the context's deadline.
std::optional<Clock::time_point> overallDeadline(const Context& ctx,
                                                 std::chrono::milliseconds timeout);

// Splits a raw header block ("HTTP/1.1 200 OK\r\nName: value\r\n...") into its header lines, in
// order, keeping repeated names; folded continuation lines are joined to the previous value.
HeaderList parseHeaderBlock(std::string_view block);

}  // namespace wendlo::platform::detail
