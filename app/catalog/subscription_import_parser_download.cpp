// The adaptive download of a signed route list: one whole request, and after
// a transport failure of it a ranged download in small chunks.

#include <algorithm>
#include <limits>
#include <utility>

#include "app/catalog/subscription_import_parser.hpp"
#include "app/catalog/unicode_text.hpp"
#include "common/base/ascii.hpp"
#include "common/base/url.hpp"
#include "common/process/cancellation_error.hpp"

namespace tarnel {

// Each case has its own fixed text; the return after the switch covers a value outside the listed
// cases, which gets the same text as invalidResponse.
std::string AdaptiveManifestDownloadError::message() const {
    switch (case_) {
        case Case::invalidResponse: return "The signed route list returned an invalid response.";
        case Case::unexpectedlyLarge: return "The signed route list is unexpectedly large.";
        case Case::invalidRange: return "The signed route list returned an invalid byte range.";
        case Case::changedDuringDownload: return "The signed route list changed during download.";
        case Case::incompleteRange: return "The signed route list could not be reassembled completely.";
    }
    return "The signed route list returned an invalid response.";
}

std::string AdaptiveManifestDownloadFailure::message() const {
    return "The signed route list could not be downloaded reliably.";
}

namespace {

using Parser = SubscriptionImportParser;
using DownloadError = AdaptiveManifestDownloadError;

// Reads one or more ASCII digits at `offset` as a non-negative 64-bit number,
// moving `offset` past them; nothing without a digit or beyond 64 bits.
std::optional<std::int64_t> readNumber(std::string_view text, std::size_t& offset) noexcept {
    // The caller's `offset` is only read and advanced here, so on success it points at the first
    // non-digit after the number.
    const std::size_t start = offset;
    std::int64_t value = 0;
    bool overflow = false;
    for (; offset < text.size() && text[offset] >= '0' && text[offset] <= '9'; ++offset) {
        const int digit = text[offset] - '0';
        // Tests whether value * 10 + digit would pass the int64 maximum without computing it. Once
        // overflow is set, the loop still consumes the remaining digits, so `offset` ends past the
        // whole run and the result is nothing.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) overflow = true;
        if (!overflow) value = value * 10 + digit;
    }
    // No digit at all, or a run too long for 64 bits, gives nothing; for example "-5" at offset 0
    // reads no digit.
    if (offset == start || overflow) return std::nullopt;
    return value;
}

// Called before each request and after each failure, so a requested stop ends the download as a
// CancellationError rather than as the failure it caused.
void throwIfStopped(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

// The header fields of the whole request, which every ranged request repeats.
std::vector<ManifestHeaderField> wholeRequestHeaders() {
    // Asking for identity keeps the Content-Range offsets counting the body's own bytes; goodRange
    // refuses a chunk in any other encoding.
    return {
        {"Accept", "application/json"},
        {"Accept-Encoding", "identity"},
        {"User-Agent", "Tarnel-Apple/1.0"},
    };
}

// Only a 200 carries the body, bounded by kMaximumBodyBytes; redirects are followed.
ManifestRequest wholeRequest(std::string_view url) {
    return ManifestRequest{
        .url = std::string(url),
        .method = "GET",
        .headers = wholeRequestHeaders(),
        .timeout = Parser::kRequestTimeout,
        .followRedirects = true,
        .bodyStatus = 200,
        .bodyLimit = Parser::kMaximumBodyBytes,
    };
}

// Asks for the inclusive byte range start..end; for example start 0 and end 999 send "bytes=0-999"
// with a body limit of 1000. `end` must not be below `start`.
ManifestRequest rangedRequest(std::string_view url, std::int64_t start, std::int64_t end,
                              const std::optional<std::string>& validator) {
    ManifestRequest request = wholeRequest(url);
    request.headers.push_back({"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end)});
    request.headers.push_back({"Connection", "close"});
    request.headers.push_back({"Cache-Control", "no-cache"});
    // With If-Range, a server whose list no longer matches the validator answers with the whole
    // list as a 200, which goodRange refuses because it is not a 206.
    if (validator) request.headers.push_back({"If-Range", *validator});
    request.bodyStatus = 206;
    // A body longer than the range asked for is never the range asked for.
    request.bodyLimit = static_cast<std::size_t>(end - start + 1);
    return request;
}

// The ranged download after the whole request failed in transport.
class RangedDownload {
public:
    // Only references and a view are kept: the URL text, loader, sleeper and stop token must
    // outlive run().
    RangedDownload(std::string_view url, const ManifestLoader& loader, const ManifestSleeper& sleeper,
                   const std::stop_token& stop)
        : url_(url), loader_(loader), sleeper_(sleeper), stop_(stop) {}

    // The whole list, or the error that ended the download: a transport error
    // or an AdaptiveManifestDownloadError. Throws CancellationError, and any
    // other error of the loader unchanged.
    std::variant<std::string, AdaptiveManifestDownloadFailure::RangeFailure> run() {
        // Each pass sends one request; a good chunk moves the cursor on, and anything else falls
        // through to the retry step below.
        for (;;) {
            throwIfStopped(stop_);
            // On the first pass this asks for 0..kFirstChunkBytes-1 with no If-Range, since no
            // validator is known yet.
            const ManifestRequest request = rangedRequest(url_, expectedStart_, requestedEnd_, validator_);
            std::optional<AdaptiveManifestDownloadFailure::RangeFailure> failure;
            try {
                const ManifestResponse response = loader_(request, stop_);
                const auto range = goodRange(response);
                if (range) {
                    if (auto changed = take(*range, response)) return *changed;
                    // take succeeded, so total_ is set. The next chunk starts right after this one
                    // and is capped at the last byte: with a chunk size of 1000 and a total of
                    // 2500, the requests are 0-999, 1000-1999, then 2000-2499.
                    if (range->end + 1 < *total_) {
                        expectedStart_ = range->end + 1;
                        requestedEnd_ = std::min(*total_ - 1, range->end + chunkSize_);
                        continue;
                    }
                    // Every chunk started at the cursor and had exactly its range's length, so the
                    // pieces join end to end; the total is checked once more before the body is
                    // given out.
                    if (static_cast<std::int64_t>(body_.size()) == *total_) return std::move(body_);
                    return DownloadError(DownloadError::Case::incompleteRange);
                }
                // A response that is not exactly the range asked for is retried like a transport
                // failure.
                failure = DownloadError(DownloadError::Case::invalidRange);
            } catch (const ManifestTransportError& error) {
                failure = error;
            }
            // The retry step.
            throwIfStopped(stop_);
            // retryCount_ is reset by every good chunk, so this limits the failures since the last
            // chunk that arrived; the last failure is the one returned.
            if (retryCount_ >= Parser::kMaximumChunkRetries) return std::move(*failure);
            // Waits 1 s after the first failure and 2 s after each later one.
            sleeper_(std::chrono::seconds(std::min<std::int64_t>(retryCount_ + 1, 2)), stop_);
            ++consecutiveFailures_;
            // After two failures in a row, the chunk is halved but never below kMinimumChunkBytes.
            // With a minimum of 4096, 16384 becomes 8192, and 6000 becomes max(6000, 8192) / 2 =
            // 4096. The counter restarts, so the next halving needs two more failures.
            if (consecutiveFailures_ >= 2 && chunkSize_ > Parser::kMinimumChunkBytes) {
                chunkSize_ = std::max<std::int64_t>(chunkSize_, 2 * Parser::kMinimumChunkBytes) / 2;
                consecutiveFailures_ = 0;
            }
            // The retry asks again from the same start with the current chunk size. Before the
            // first good chunk the total is unknown, so the end is left uncapped.
            requestedEnd_ = expectedStart_ + chunkSize_ - 1;
            if (total_) requestedEnd_ = std::min(requestedEnd_, *total_ - 1);
            ++retryCount_;
        }
    }

private:
    // The range of a response that is exactly the range asked for.
    std::optional<Parser::ContentRange> goodRange(const ManifestResponse& response) const {
        // The response must be a 206 within the body limit, with no encoding other than identity.
        if (response.status != 206 || response.bodyOverLimit || !Parser::hasIdentityEncoding(response)) {
            return std::nullopt;
        }
        const auto range = Parser::contentRange(response);
        // The range must begin at the cursor, and its last byte offset (total - 1) may be at most
        // kMaximumRangedLastByte.
        if (!range || range->start != expectedStart_ || range->total - 1 > Parser::kMaximumRangedLastByte) {
            return std::nullopt;
        }
        // The end must be the one asked for, or the last byte when the list is shorter; for
        // example, asking for 0-999 of a 600-byte list must give 0-599.
        if (range->end != std::min(range->total - 1, requestedEnd_)) return std::nullopt;
        // The body must hold exactly as many bytes as the range names.
        if (static_cast<std::int64_t>(response.body.size()) != range->end - range->start + 1) return std::nullopt;
        return range;
    }

    // Takes a good response's bytes; the failure when the list changed.
    std::optional<DownloadError> take(const Parser::ContentRange& range, const ManifestResponse& response) {
        const auto validator = Parser::validator(response);
        // The first good chunk fixes the total and the validator for the rest of the download, and
        // reserves room for the whole list.
        if (firstResponse_) {
            total_ = range.total;
            validator_ = validator;
            body_.reserve(static_cast<std::size_t>(range.total));
        } else {
            if (range.total != *total_) return DownloadError(DownloadError::Case::changedDuringDownload);
            // Validators are compared only when both exist, so a later chunk without a validator
            // is taken.
            if (validator_ && validator && *validator_ != *validator) {
                return DownloadError(DownloadError::Case::changedDuringDownload);
            }
        }
        body_.append(response.body);
        // A good chunk clears both failure counters, so retries and halving count only failures
        // since the last chunk that arrived.
        retryCount_ = 0;
        consecutiveFailures_ = 0;
        firstResponse_ = false;
        return std::nullopt;
    }

    // A view into the caller's URL; it must not outlive that string.
    std::string_view url_;
    const ManifestLoader& loader_;
    const ManifestSleeper& sleeper_;
    const std::stop_token& stop_;

    std::string body_;
    std::int64_t expectedStart_ = 0;
    std::int64_t requestedEnd_ = Parser::kFirstChunkBytes - 1;
    // Unknown until the first good chunk; run() reads it only after take has set it.
    std::optional<std::int64_t> total_;
    std::optional<std::string> validator_;
    // It only ever shrinks, in the retry step, and never rises again after a good chunk.
    std::int64_t chunkSize_ = Parser::kFirstChunkBytes;
    std::int64_t retryCount_ = 0;
    std::int64_t consecutiveFailures_ = 0;
    bool firstResponse_ = true;
};

}  // namespace

// Needs a parseable URL with a scheme and a non-empty host; the scheme is matched without regard
// to case, so "HTTPS" is also taken.
bool SubscriptionImportParser::isHttpURL(std::string_view url) {
    const auto components = UrlComponents::parse(url);
    if (!components || !components->scheme() || !components->host() || components->host()->empty()) return false;
    const std::string& scheme = *components->scheme();
    return ascii::equalIgnoringCase(scheme, "http") || ascii::equalIgnoringCase(scheme, "https");
}

SubscriptionImportParser::SignedRouteList SubscriptionImportParser::downloadSignedRouteList(
    std::string_view url, const ManifestLoader& loader, const ManifestSleeper& sleeper, std::stop_token stop) {
    // Only http and https are loaded; any other URL has no HTTP answer.
    if (!isHttpURL(url)) throw DownloadError(DownloadError::Case::invalidResponse);
    throwIfStopped(stop);

    std::optional<ManifestTransportError> primaryFailure;
    try {
        ManifestResponse response = loader(wholeRequest(url), stop);
        // Any other status is handed back with an empty body for the caller to judge; no ranged
        // download is tried for it.
        if (response.status != 200) return SignedRouteList{.body = {}, .statusCode = response.status};
        // Either the loader's own flag or the size itself marks the list as too large; this error
        // is not a transport error, so it propagates without a ranged attempt.
        if (response.bodyOverLimit || response.body.size() > kMaximumBodyBytes) {
            throw DownloadError(DownloadError::Case::unexpectedlyLarge);
        }
        return SignedRouteList{.body = std::move(response.body), .statusCode = 200};
    } catch (const ManifestTransportError& error) {
        // Only a transport failure of the whole request leads to the ranged download; its error is
        // kept to report alongside the ranged one.
        primaryFailure = error;
    }
    // A transport failure after a stop is the stop's.
    throwIfStopped(stop);

    RangedDownload ranged(url, loader, sleeper, stop);
    // Loader errors other than transport errors, and a cancellation, pass out of run() unchanged.
    auto outcome = ranged.run();
    if (auto* body = std::get_if<std::string>(&outcome)) {
        return SignedRouteList{.body = std::move(*body), .statusCode = 200};
    }
    // A ranged failure after a stop is reported as the stop; otherwise both the whole request's
    // failure and the ranged one are thrown together.
    throwIfStopped(stop);
    throw AdaptiveManifestDownloadFailure(std::move(*primaryFailure),
                                          std::move(std::get<AdaptiveManifestDownloadFailure::RangeFailure>(outcome)));
}

bool SubscriptionImportParser::isTransientNetworkError(const std::exception& error) noexcept {
    // Any ManifestTransportError, or any type derived from it, counts as transient.
    return dynamic_cast<const ManifestTransportError*>(&error) != nullptr;
}

std::optional<SubscriptionImportParser::ContentRange> SubscriptionImportParser::contentRange(
    const ManifestResponse& response) {
    const auto value = response.header("Content-Range");
    if (!value) return std::nullopt;
    const std::string_view text = *value;
    constexpr std::string_view kUnit = "bytes ";
    if (text.size() < kUnit.size() || !ascii::equalIgnoringCase(text.substr(0, kUnit.size()), kUnit)) {
        return std::nullopt;
    }
    std::size_t offset = kUnit.size();
    const auto start = readNumber(text, offset);
    if (!start || offset >= text.size() || text[offset] != '-') return std::nullopt;
    ++offset;
    const auto end = readNumber(text, offset);
    if (!end || offset >= text.size() || text[offset] != '/') return std::nullopt;
    ++offset;
    const auto total = readNumber(text, offset);
    if (!total || offset != text.size()) return std::nullopt;
    return ContentRange{*start, *end, *total};
}

// A strong ETag comes first. A weak one (W/) cannot vouch for identical bytes, so it is passed
// over for Last-Modified; values are trimmed before use.
std::optional<std::string> SubscriptionImportParser::validator(const ManifestResponse& response) {
    if (const auto etag = response.header("ETag")) {
        std::string trimmed = unicode::trimmingWhitespaceAndNewlines(*etag);
        if (!trimmed.empty() && !trimmed.starts_with("W/")) return trimmed;
    }
    if (const auto lastModified = response.header("Last-Modified")) {
        std::string trimmed = unicode::trimmingWhitespaceAndNewlines(*lastModified);
        if (!trimmed.empty()) return trimmed;
    }
    return std::nullopt;
}

// An absent, blank or "identity" (any case) Content-Encoding passes; "gzip", or a list such as
// "identity, gzip", does not.
bool SubscriptionImportParser::hasIdentityEncoding(const ManifestResponse& response) {
    const auto encoding = response.header("Content-Encoding");
    if (!encoding) return true;
    const std::string trimmed = unicode::trimmingWhitespaceAndNewlines(*encoding);
    return trimmed.empty() || ascii::equalIgnoringCase(trimmed, "identity");
}

}  // namespace tarnel
