/*
 * Fetches and verifies the signed route lists of a subscription link, trying the compact form
 * first and then the full form. Each form is tried over its candidate URLs in turn. Each form
 * stops at its first accepted list. If a form accepts nothing after at least one candidate failed
 * verification, the whole fetch ends with the last such error. Download and status failures are
 * only remembered: the last one, and separately the failure of the primary full-form URL. That
 * failure, together with whether the primary answered 404 or 410, decides between rethrowing and
 * falling back to the plain body. The plain request goes through fetchPlainSubscription with fixed
 * size and time limits.
 */
#include "app/catalog/subscription_fetcher.hpp"

#include <exception>
#include <utility>

#include "app/catalog/direct_app_error.hpp"
#include "app/catalog/http_manifest_loader.hpp"
#include "app/catalog/manifest_errors.hpp"
#include "app/catalog/signed_transport_manifest_verifier.hpp"
#include "app/catalog/subscription_import_parser.hpp"
#include "app/http/http_error.hpp"
#include "common/base/utf8.hpp"
#include "common/process/cancellation_error.hpp"

namespace tarnel {

namespace {

// One pass over the signed route lists of one form.
struct Attempt {
    // The form that verifySignedList must find in the payload.
    TransportManifestFormat format;
    std::vector<std::string> urls;
};

}  // namespace

// The http client and the clock are held by pointer, not copied, which is why they must outlive
// the fetcher.
SubscriptionFetcher::SubscriptionFetcher(const HttpClient& http, ManifestSleeper sleeper, const Clock& clock,
                                         std::optional<std::string> rootSPKI)
    : http_(&http), sleeper_(std::move(sleeper)), clock_(&clock), rootSPKI_(std::move(rootSPKI)) {}

SubscriptionFetcher SubscriptionFetcher::forApplication(const HttpClient& http) {
    // The root may be nothing here; that is reported only when the first fetch is made.
    return SubscriptionFetcher(http, sleepUnlessStopped, SystemClock::shared(),
                               SignedTransportManifestVerifier::trustRootSPKI());
}

SubscriptionFetchResult SubscriptionFetcher::fetchSubscriptionText(
    std::string_view url, bool signedOnly, std::span<const std::string> origins,
    std::optional<std::int64_t> savedRevision, const std::optional<ManifestContentFloor>& savedFloor,
    std::stop_token stop) const {
    // Checked before any request, so a build without a root key makes no network traffic.
    if (!rootSPKI_) throw SignedTransportManifestError(SignedTransportManifestError::Case::trustRootUnavailable);
    if (stop.stop_requested()) throw CancellationError();

    // Compact first: the order of this array is the order in which lists are accepted and
    // returned.
    const Attempt attempts[] = {
        {TransportManifestFormat::v2,
         SubscriptionImportParser::signedManifestCandidates(SubscriptionImportParser::signedManifestURL(url, true),
                                                            origins)},
        {TransportManifestFormat::v1,
         SubscriptionImportParser::signedManifestCandidates(SubscriptionImportParser::signedManifestURL(url, false),
                                                            origins)},
    };
    const ManifestLoader loader = httpManifestLoader(*http_);

    std::vector<SubscriptionImportParser::VerifiedSignedList> accepted;
    std::exception_ptr lastError;
    std::exception_ptr primaryError;
    bool primaryFullMissing = false;
    for (const Attempt& attempt : attempts) {
        std::exception_ptr verificationError;
        bool acceptedHere = false;
        // The inner loop stops at the first accepted candidate of this form.
        for (std::size_t index = 0; index < attempt.urls.size() && !acceptedHere; ++index) {
            // The first full-form URL is the primary one: its answer decides
            // whether the plain body may stand in for a missing signed list.
            const bool primaryFull = attempt.format == TransportManifestFormat::v1 && index == 0;
            // Every download or status failure updates lastError. Only the primary full-form URL's
            // failure also sets primaryError.
            const auto remember = [&](std::exception_ptr error) {
                lastError = error;
                if (primaryFull) primaryError = std::move(error);
            };

            SubscriptionImportParser::SignedRouteList list;
            try {
                list = SubscriptionImportParser::downloadSignedRouteList(attempt.urls[index], loader, sleeper_, stop);
            } catch (const CancellationError&) {
                // Every later download would fail the same way at once.
                throw;
            } catch (const Error&) {
                remember(std::current_exception());
                continue;
            }
            // 404 and 410 mean there is no list here rather than a failure. Nothing is remembered;
            // only the primary URL's absence is noted.
            if (list.statusCode == 404 || list.statusCode == 410) {
                if (primaryFull) primaryFullMissing = true;
                continue;
            }
            if (list.statusCode != 200) {
                remember(std::make_exception_ptr(DirectAppError::httpStatus(list.statusCode)));
                continue;
            }
            if (!utf8::isValid(list.body)) {
                remember(std::make_exception_ptr(DirectAppError::invalidUTF8()));
                continue;
            }
            try {
                // A verification failure is kept apart from download errors. A later candidate may
                // still be accepted, and only if none is does this error end the fetch.
                accepted.push_back(SubscriptionImportParser::verifySignedList(
                    std::move(list.body), *rootSPKI_, savedRevision, savedFloor, *clock_, attempt.format));
            } catch (const Error&) {
                verificationError = std::current_exception();
                continue;
            }
            acceptedHere = true;
        }
        if (!acceptedHere && verificationError) std::rethrow_exception(verificationError);
    }

    // Any accepted list takes priority over every remembered error.
    if (!accepted.empty()) return {std::move(accepted)};
    // A link with no signed candidates at all goes straight to the plain body, even when
    // signedOnly is set.
    if (attempts[0].urls.empty() && attempts[1].urls.empty()) return {{}, plainSubscriptionText(url, stop)};
    if (signedOnly) {
        if (lastError) std::rethrow_exception(lastError);
        throw DirectAppError::httpStatus(404);
    }
    // Without signedOnly, a failure of the primary full-form URL is still an error. Only a 404 or
    // 410 from it allows the plain body.
    if (primaryError) std::rethrow_exception(primaryError);
    if (primaryFullMissing) return {{}, plainSubscriptionText(url, stop)};
    // Tracing the cases above, this line is reached only when the full form had no candidate URL
    // and no compact candidate gave a list.
    throw DirectAppError::httpStatus(404);
}

HttpResponse SubscriptionFetcher::fetchPlainSubscription(std::string_view url, std::stop_token stop) const {
    // Checked before any I/O.
    if (!SubscriptionImportParser::isHttpURL(url)) throw DirectAppError::invalidResponse();
    HttpRequest request;
    request.url = std::string(url);
    request.timeoutSeconds = kPlainRequestSeconds;
    request.bodyLimit = kMaximumPlainBodyBytes;
    request.followRedirects = true;
    request.bodyOnlyForStatus = 200;
    try {
        return http_->perform(request, std::move(stop));
    } catch (const HttpBodyTooLargeError&) {
        throw DirectAppError::invalidResponse();
    }
}

std::string SubscriptionFetcher::plainSubscriptionText(std::string_view url, std::stop_token stop) const {
    HttpResponse response = fetchPlainSubscription(url, std::move(stop));
    // A status other than 200 becomes httpStatus with that code.
    if (response.status != 200) throw DirectAppError::httpStatus(response.status);
    if (!utf8::isValid(response.body)) throw DirectAppError::invalidUTF8();
    return std::move(response.body);
}

}  // namespace tarnel
