// The description texts that quote what a server sent (its reason phrase, a URL it redirected
// to) carry nothing that can steer the terminal they are printed on.
#include <gtest/gtest.h>

#include <string>

#include "http/errors.hpp"
#include "http/http_client.hpp"

namespace velmora::http {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(ErrorTexts, ServerTextIsQuotedPrintable) {
    ResponseHead head{.status = 410,
                      .reason = "Gone\x1B]0;pwned\x07\x1B[2J Fishing",
                      .headers = {},
                      .content_length = std::nullopt,
                      .url =
                          "http://127.0.0.1/a\x1B[31m\xC2\x9B"
                          "b"};
    auto status = status_error(head);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->description, "HTTP status client error (410 Gone" + R + "]0;pwned" + R + R +
                                       "[2J Fishing) for url (http://127.0.0.1/a" + R + "[31m" + R + "b)");

    head.reason.clear();  // the standard phrase, untouched
    head.url = "http://127.0.0.1/ok?x=1";
    EXPECT_EQ(status_error(head)->description, "HTTP status client error (410 Gone) for url (http://127.0.0.1/ok?x=1)");

    EXPECT_EQ(insecure_redirect_error("http://h/\x1B"
                                      "c")
                  .description,
              "error following redirect for url (http://h/" + R + "c): redirect from https to http refused");
    EXPECT_EQ(request_error("http://h/\x07").description, "error sending request for url (http://h/" + R + ")");
}

}  // namespace
}  // namespace velmora::http
