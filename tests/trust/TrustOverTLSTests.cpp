// The evaluators judging the trust of real TLS handshakes with the local nginx,
// whose certificate comes from the peers' own CA (not trusted by the system).
#include "net/core/DZError.hpp"
#include "net/core/SessionConfigurationPresets.hpp"
#include "net/policies/ServerTrustEvaluation.hpp"
#include "net/requests/SessionRequests.hpp"
#include "net/requests/SessionWebSocketRequests.hpp"
#include "tests/urlsession/Support.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace testsupport;

namespace {

using TrustOverTLS = PeerTest;

// Returns only the first certificate parsed from the file at path, or null when the file yields
// none, so a missing or unreadable peer file shows up as a null pointer for the caller to assert
// on.
dz::SecCertificateRef certificateAt(const std::string& path) {
    auto certs = Certificate::fromFile(path);
    if (certs.empty()) return nullptr;
    return std::make_shared<const Certificate>(certs.front());
}

} // namespace

TEST_F(TrustOverTLS, EvaluatorsDecideTheHandshake) {
    auto peersCA = certificateAt(peer("ca_cert"));
    auto stranger = certificateAt(peer("selfsigned_cert"));
    // Both certificates must load before the table is built, or the pinned rows would pin a null
    // certificate and their outcomes would say nothing about the evaluators.
    ASSERT_TRUE(peersCA && stranger);
    using Evaluators = std::vector<std::shared_ptr<dz::ServerTrustEvaluating>>;
    // One row per evaluator: the name labels failures through SCOPED_TRACE, and proceeds says
    // whether the handshake should be accepted and the body should arrive.
    struct Row {
        const char* name;
        std::shared_ptr<dz::ServerTrustEvaluating> evaluator;
        bool proceeds;
    } rows[] = {
        {"system roots only", std::make_shared<dz::DefaultTrustEvaluator>(), false},
        {"pinned CA as the only anchor", std::make_shared<dz::PinnedCertificatesTrustEvaluator>(
                                             std::vector<dz::SecCertificateRef>{peersCA}, true), true},
        {"pinned CA without anchoring it", std::make_shared<dz::PinnedCertificatesTrustEvaluator>(
                                               std::vector<dz::SecCertificateRef>{peersCA}), false},
        {"pinned stranger", std::make_shared<dz::PinnedCertificatesTrustEvaluator>(
                                std::vector<dz::SecCertificateRef>{stranger}, true), false},
        {"stranger's key without validation", std::make_shared<dz::PublicKeysTrustEvaluator>(
                                                  dz::publicKeysOfCertificates({stranger}), false, false), false},
        {"disabled", std::make_shared<dz::DisabledTrustEvaluator>(), true},
        {"anchored pin, then revocation", std::make_shared<dz::CompositeTrustEvaluator>(Evaluators{
             std::make_shared<dz::PinnedCertificatesTrustEvaluator>(std::vector<dz::SecCertificateRef>{peersCA}, true),
             std::make_shared<dz::RevocationTrustEvaluator>()}), true},
    };
    // Each row builds its own SessionFixture, so the challenge handler, body and events of one row
    // never mix with the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SessionFixture f;
        // Holds the evaluator's rejection message; a rejecting row must fill it, and a proceeding
        // row prints it to explain an unexpected failure.
        std::string failure;
        // The handler copies the row's evaluator and judges the server trust against the
        // challenge's host: a normal return answers with a credential built from that trust, and a
        // DZError cancels the challenge after recording its description.
        f.recorder->onChallenge = [&, evaluator = row.evaluator](const URLAuthenticationChallenge& c, auto done) {
            auto trust = c.protectionSpace().serverTrust();
            try {
                evaluator->evaluate(trust, c.protectionSpace().host());
                done(AuthChallengeDisposition::useCredential, URLCredential(trust));
            } catch (const dz::DZError& e) {
                failure = e.localizedDescription();
                done(AuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt);
            }
        };
        // Every row fetches the same 1k.bin over HTTPS, so only the evaluator differs between
        // rows.
        f.session->dataTask(requestFor(peer("nginx_https") + "/1k.bin"))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        if (row.proceeds) {
            // 1024 is the size of 1k.bin; a shorter body means the handshake was refused despite
            // the row expecting it to pass.
            EXPECT_EQ(f.recorder->body.size(), 1024u) << failure;
        } else {
            // Cancelling the challenge ends the task as cancelled, which the recorder logs as the
            // completion code -999.
            EXPECT_EQ(f.recorder->events().back(), "complete -999");
            // A non-empty message shows the evaluator itself rejected the trust, rather than the
            // task failing for some other reason.
            EXPECT_FALSE(failure.empty());
        }
    }
}

// A session with a trust manager: the host's evaluator decides the handshake,
// and its rejection is the request's error.
TEST_F(TrustOverTLS, TheSessionsManagerDecidesAndReportsTheRejection) {
    auto peersCA = certificateAt(peer("ca_cert"));
    ASSERT_TRUE(peersCA);
    using Reason = dz::DZError::ServerTrustFailureReason::Case;
    auto anchored = std::make_shared<dz::PinnedCertificatesTrustEvaluator>(std::vector<dz::SecCertificateRef>{peersCA}, true);
    // The manager's evaluators are keyed by host name, so the key is taken from the peer's own
    // URL; a URL without a host gives an empty key.
    auto host = URL::make(peer("nginx_https"))->host().value_or("");
    struct Row {
        const char* name;
        dz::ServerTrustManager::Evaluators evaluators;
        // Passed to the manager; with it true, a host that has no evaluator of its own is refused
        // instead of being let through.
        bool allHostsMustBeEvaluated;
        // The expected trust-failure kind; its absence means the 1k body must arrive without
        // error.
        std::optional<Reason> failure; // none: the body arrives
    } rows[] = {
        {"anchored pin", {{host, anchored}}, true, std::nullopt},
        {"system roots", {{host, std::make_shared<dz::DefaultTrustEvaluator>()}}, true, Reason::trustEvaluationFailed},
        {"no evaluator for the host", {{"localhost", anchored}}, true, Reason::noRequiredEvaluator},
    };
    // The third row keys its evaluator to "localhost" rather than the peer's host, so the manager
    // finds no evaluator for the request and must report noRequiredEvaluator.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        dz::Session::Policies policies;
        policies.serverTrustManager = std::make_shared<dz::ServerTrustManager>(row.evaluators, row.allHostsMustBeEvaluated);
        // The trust manager reaches the session only through the policies passed as its last
        // argument.
        auto session = dz::Session::make(dz::ephemeralConfiguration(), nullptr, nullptr, true, nullptr, nullptr, policies);
        // The promise is held by a shared_ptr so the handler's copy stays valid on the handler
        // queue after this iteration's locals are gone.
        auto done = std::make_shared<std::promise<dz::DataResponse<platform::Data, dz::DZError>>>();
        dz::request(session, requestFor(peer("nginx_https") + "/1k.bin"))
            ->addDataResponseHandler(platform::DispatchQueue::serial("test.trust.handler"), nullptr,
                                     dz::ResponseSerializerSettings::defaultEmptyResponseCodes(),
                                     dz::ResponseSerializerSettings::defaultEmptyRequestMethods(),
                                     [done](const auto& response) { done->set_value(response); });
        auto future = done->get_future();
        // Waits for at most 30 s, so a response that never comes fails the row instead of hanging
        // the test.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto response = future.get();
        if (!row.failure) {
            ASSERT_FALSE(response.error()) << response.error()->localizedDescription();
            EXPECT_EQ(response.data ? response.data->size() : 0u, 1024u);
            continue;
        }
        ASSERT_TRUE(response.error());
        // Asserted before the kind is read, so an error that is not a trust failure reports its
        // description instead of dereferencing an empty reason.
        ASSERT_TRUE(response.error()->serverTrustReason()) << response.error()->localizedDescription();
        EXPECT_EQ(response.error()->serverTrustReason()->kind(), *row.failure);
    }
}

// The same over a secure web socket: the evaluator's rejection ends the request
// with that rejection, and an accepted trust opens the connection.
TEST_F(TrustOverTLS, TheSessionsManagerJudgesSecureWebSockets) {
    auto peersCA = certificateAt(peer("ca_cert"));
    ASSERT_TRUE(peersCA);
    using Reason = dz::DZError::ServerTrustFailureReason::Case;
    // The evaluator is keyed by the host of the wss peer's URL, the same way as in the data-task
    // test.
    auto host = URL::make(peer("wss"))->host().value_or("");
    struct Row {
        const char* name;
        std::shared_ptr<dz::ServerTrustEvaluating> evaluator;
        std::optional<Reason> failure; // none: the socket opens
    } rows[] = {
        {"anchored pin", std::make_shared<dz::PinnedCertificatesTrustEvaluator>(std::vector<dz::SecCertificateRef>{peersCA}, true),
         std::nullopt},
        {"system roots", std::make_shared<dz::DefaultTrustEvaluator>(), Reason::trustEvaluationFailed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        dz::Session::Policies policies;
        policies.serverTrustManager =
            std::make_shared<dz::ServerTrustManager>(dz::ServerTrustManager::Evaluators{{host, row.evaluator}});
        auto session = dz::Session::make(dz::ephemeralConfiguration(), nullptr, nullptr, true, nullptr, nullptr, policies);
        auto opened = std::make_shared<std::promise<bool>>();
        // Both a connected event and a later completion can arrive, and setting a promise twice
        // throws, so the once_flag lets only the first outcome settle it.
        auto settled = std::make_shared<std::once_flag>();
        auto request = dz::websocketRequest(session, requestFor(peer("wss")), dz::WebSocketRequest::Configuration::defaults());
        using Event = dz::WebSocketRequest::Event<dz::WebSocketRequest::Message, dz::Never>;
        request->addMessageEventHandler(platform::DispatchQueue::serial("test.trust.socket"),
                                        [opened, settled](const Event& event) {
                                            if (event.kind().connectedProtocol()) {
                                                std::call_once(*settled, [&] { opened->set_value(true); });
                                                // Once the socket has opened, there is nothing more
                                                // to test, so the row closes its connection here
                                                // rather than leaving it open.
                                                event.cancel();
                                            } else if (event.kind().completion()) {
                                                std::call_once(*settled, [&] { opened->set_value(false); });
                                            }
                                        });
        auto future = opened->get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        // The socket must open exactly when the row expects no trust failure.
        EXPECT_EQ(future.get(), !row.failure);
        if (!row.failure) continue;
        // For a rejected row, the error is read from the request after its completion, and it must
        // carry the expected trust-failure kind.
        auto error = request->error();
        ASSERT_TRUE(error);
        ASSERT_TRUE(error->serverTrustReason()) << error->localizedDescription();
        EXPECT_EQ(error->serverTrustReason()->kind(), *row.failure);
    }
}
