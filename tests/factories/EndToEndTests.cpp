// What the URL-taking factories send, as the local httpbin echoes it, and
// where their downloads land.
#include "net/core/SessionConfigurationPresets.hpp"
#include "net/requests/SessionRequests.hpp"
#include "net/requests/SessionTransferRequests.hpp"
#include "platform/foundation/FileSystem.hpp"
#include "tests/coding/Fixtures.hpp"
#include "tests/servers/Peers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

using namespace dz;
using coding_test::User;
using platform::URL;

namespace {

// Reads in binary mode so the echoed bytes compare exactly; a file that cannot be opened yields an
// empty string, because the iterator over a failed stream is already at its end.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class T>
T await(std::future<T> future) {
    // A request still pending after 30 seconds fails this expectation, but get() then keeps
    // blocking until the handler sets a value.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
}

class FactoriesEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        TESTPEERS_REQUIRE();
        session = Session::make(dz::ephemeralConfiguration());
        // mkdtemp rewrites the trailing XXXXXX in place and creates the folder, so the pattern
        // must be a writable buffer; it returns null on failure, which stops the setup here.
        std::string pattern = (std::filesystem::temp_directory_path() / "dz-factories-XXXXXX").string();
        ASSERT_TRUE(mkdtemp(pattern.data()));
        scratch = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // `scratch` is still empty if SetUp stopped before assigning it; the error_code overload
        // keeps a failed removal from throwing in TearDown.
        if (!scratch.empty()) std::filesystem::remove_all(scratch, ec);
    }

    // Every case sends to httpbin's /anything, which answers with JSON describing the request it
    // got (args, form, json, data, method).
    static std::string anything() { return testpeers::url("httpbin", "/anything"); }

    // httpbin's echo of what a data or upload request sent.
    nlohmann::json echo(const std::shared_ptr<DataRequest>& r) {
        // The promise is held by shared_ptr so the handler, which runs on `queue`, shares it and
        // the lambda holding it can be copied.
        auto p = std::make_shared<std::promise<DataResponse<nlohmann::json, DZError>>>();
        r->addJSONResponseHandler(queue, nullptr, ResponseSerializerSettings::defaultEmptyResponseCodes(),
                                  ResponseSerializerSettings::defaultEmptyRequestMethods(), {},
                                  [p](const auto& response) { p->set_value(response); });
        const auto response = await(p->get_future());
        EXPECT_TRUE(response.result.isSuccess()) << response.result.error().localizedDescription();
        // A failed response gives a null JSON, so indexing it by a field yields null and the
        // comparison fails instead of throwing.
        return response.result.isSuccess() ? response.result.value() : nlohmann::json();
    }

    // Where a download's file was moved to.
    std::optional<URL> landed(const std::shared_ptr<DownloadRequest>& r) {
        auto p = std::make_shared<std::promise<DownloadResponse<std::optional<URL>, DZError>>>();
        r->appendRawResponseHandler(queue, [p](const auto& response) { p->set_value(response); });
        const auto response = await(p->get_future());
        EXPECT_TRUE(response.result.isSuccess()) << response.result.error().localizedDescription();
        // On failure nullopt is returned, which the callers' ASSERT_TRUE turns into a stop.
        return response.result.isSuccess() ? response.result.value() : std::nullopt;
    }

    std::string scratch;
    std::shared_ptr<Session> session;
    // One serial queue per fixture, so handlers run one at a time and off the test's thread.
    platform::DispatchQueuePtr queue = platform::DispatchQueue::serial("test.factories.handlers");
};

TEST_F(FactoriesEndToEnd, ParametersArriveWhereTheEncodingPutThem) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<DataRequest>()> make;
        const char* field;
        nlohmann::json expected;
    };
    // The space and ampersand must survive percent-encoding both in the query and in the form;
    // httpbin reports args and form values as strings, hence "2" for the number.
    const Parameters parameters{{"q", "a b&c"}, {"n", 2}};
    const std::vector<Case> cases = {
        {"dictionary in the query", [&] { return request(session, anything(), HTTPMethod::get(), parameters); },
         "args", {{"q", "a b&c"}, {"n", "2"}}},
        {"dictionary as a form", [&] { return request(session, anything(), HTTPMethod::post(), parameters); },
         "form", {{"q", "a b&c"}, {"n", "2"}}},
        {"encodable as JSON",
         [&] {
             return request(session, anything(), HTTPMethod::post(), User{"Jane", "J"},
                            JSONParameterEncoder::makeDefault());
         },
         "json", {{"name", "Jane"}, {"nickname", "J"}}},
    };
    for (const auto& c : cases) {
        // Tags any failure in this iteration with the case's name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(echo(c.make())[c.field], c.expected);
    }
}

TEST_F(FactoriesEndToEnd, DownloadWithoutDestinationLandsBesideItsTemporaryFile) {
    // No destination closure is given, so the file's final place is chosen by the download itself.
    const auto url = landed(download(session, anything(), HTTPMethod::get(), Parameters{{"a", "1"}}));
    ASSERT_TRUE(url);
    const std::filesystem::path path = url->path();
    // rfind with position 0 is a starts-with test on the file name.
    EXPECT_EQ(path.filename().string().rfind("Durizovad_", 0), 0u) << path;
    EXPECT_EQ(nlohmann::json::parse(readFile(path))["args"], (nlohmann::json{{"a", "1"}}));
    std::error_code ec;
    // The file lies outside `scratch`, which is the only thing TearDown removes.
    std::filesystem::remove(path, ec);

    // A destination given is used as it is.
    const std::string target = scratch + "/echo.json";
    // The nickname is absent, so the form encoder leaves it out and only "name" arrives in the
    // GET's query; the closure ignores the temporary URL and response and names the target.
    const auto chosen = landed(download(session, anything(), HTTPMethod::get(), User{"Jane", std::nullopt},
                                        URLEncodedFormParameterEncoder::makeDefault(), std::nullopt, nullptr, nullptr,
                                        [target](const URL&, const platform::HTTPURLResponse&) {
                                            return DownloadRequest::DestinationChoice{URL::fileURL(target), {}};
                                        }));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->path(), target);
    EXPECT_EQ(nlohmann::json::parse(readFile(target))["args"], (nlohmann::json{{"name", "Jane"}}));
}

TEST_F(FactoriesEndToEnd, FileUploadSendsTheFileAndLeavesIt) {
    const std::string path = scratch + "/body.txt";
    const std::string body = "the file's own bytes " + std::string(2000, 'x');
    std::ofstream(path, std::ios::binary) << body;
    const auto got = echo(upload(session, URL::fileURL(path), anything(), HTTPMethod::put(),
                                 HTTPHeaders{{"Content-Type", "text/plain"}}));
    EXPECT_EQ(got["method"], "PUT");
    // httpbin returns a non-form, non-JSON body as the string "data".
    EXPECT_EQ(got["data"], body);
    // The request is done (its response was delivered) and the file is still whole.
    EXPECT_EQ(readFile(path), body);
}

TEST_F(FactoriesEndToEnd, MultipartFormFromAClosureArrives) {
    // The closure fills the form; encodingMemoryThreshold is passed as the threshold so the
    // default size limit applies.
    const auto r = uploadMultipart(
        session, [](MultipartFormData& form) { form.append(platform::dataFromString("hello"), "greeting"); },
        anything(), MultipartFormData::encodingMemoryThreshold, HTTPMethod::put());
    const auto got = echo(r);
    EXPECT_EQ(got["method"], "PUT");
    // httpbin lists multipart fields without a filename under "form".
    EXPECT_EQ(got["form"]["greeting"], "hello");
}

} // namespace
