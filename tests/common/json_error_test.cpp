#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_error.h"

namespace rivo {
namespace {

using json = nlohmann::json;

// The library's own texts quote the input where it stopped; the safe text keeps only the kind,
// the number and the position.
TEST(JsonErrorText, KindNumberAndPositionOnly) {
    struct Case {
        const char* name;
        void (*fail)();
        const char* want;
    };
    const Case cases[] = {
        {"cut inside a string", [] { [[maybe_unused]] json j = json::parse(R"({"password": "s3cr3t-Value)"); },
         "JSON parse error 101 at byte 27"},
        {"bad literal", [] { [[maybe_unused]] json j = json::parse(R"({"password": s3cr3t-Value})"); },
         "JSON parse error 101 at byte 14"},
        {"wrong type",
         [] { [[maybe_unused]] auto v = json::parse(R"({"password": 5})").at("password").get<std::string>(); },
         "JSON type error 302"},
        {"missing key", [] { [[maybe_unused]] json j = json::parse(R"({"s3cr3t-Value": 1})").at("password"); },
         "JSON out of range 403"},
        {"invalid UTF-8 on output", [] { [[maybe_unused]] auto v = json(std::string("s3cr3t-Value\xff")).dump(); },
         "JSON type error 316"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.fail();
            ADD_FAILURE() << "no exception";
        } catch (const json::exception& e) {
            EXPECT_EQ(jsonErrorText(e), c.want);
            EXPECT_EQ(jsonError("read settings", e).message(), std::string("read settings: ") + c.want);
            EXPECT_EQ(jsonErrorText(e).find("s3cr3t"), std::string::npos);
            EXPECT_EQ(exceptionText(e), c.want);  // also when caught as any exception
        }
    }
}

TEST(JsonErrorText, OtherExceptionsKeepTheirText) {
    EXPECT_EQ(exceptionText(std::runtime_error("disk full")), "disk full");
}

}  // namespace
}  // namespace rivo
