/*
 * Maps each kind of Error to the status httpStatusFor should answer: plain errors give 500, bad
 * input 400, not found 404, conflict 409 and unavailable 503.
 */
#include <gtest/gtest.h>

#include "web/http.h"

namespace rivo::web {
namespace {

TEST(Http, ErrorKindsAnswerTheirStatus) {
    struct Case {
        Error error;
        int status;
    };
    // Wrapping an error with context keeps its kind, as the notFound and unavailable cases show.
    const Case cases[] = {
        {Error("disk full"), 500},
        {Error::badInput("invalid date \"2025-02-30\""), 400},
        {Error::notFound("timelapse \"x\" not found"), 404},
        {wrap(Error::notFound("no such file"), "read manifest"), 404},
        {Error("get timelapse \"x\": not found"), 404},  // the text decides too
        {Error::conflict("an archive job is running"), 409},
        {wrap(Error::unavailable("ffmpeg is not installed"), "export"), 503},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        EXPECT_EQ(httpStatusFor(c.error), c.status);
    }
}

}  // namespace
}  // namespace rivo::web
