/*
 * Checks parseCallbackBody against a table of request bodies, each paired with the module and
 * name_action values it should yield; SCOPED_TRACE prints the body, so a failing case names
 * itself.
 */
#include <gtest/gtest.h>

#include "web/callback_body.h"

namespace rivo::web {
namespace {

TEST(CallbackBody, ReadsTheTwoMembersLeniently) {
    struct Case {
        const char* body;
        const char* module;
        const char* nameAction;
    };
    // Member order and extra members do not matter, and a missing or null member leaves only that
    // field empty. A member of the wrong type, a non-object, trailing text, truncated or empty
    // input, or a byte that is never valid UTF-8 empties both fields.
    const Case cases[] = {
        {R"({"module":"eventRules","name_action":"Arm_All"})", "eventRules", "Arm_All"},
        {R"({"name_action":"Porch","module":"timers","extra":[1,{"a":null}]})", "timers", "Porch"},
        {R"({"module":"eventRules"})", "eventRules", ""},
        {R"({"module":null,"name_action":"Arm"})", "", "Arm"},
        {R"({"module":"eventRules","name_action":5})", "", ""},
        {R"({"module":["eventRules"],"name_action":"Arm"})", "", ""},
        {R"(["eventRules","Arm"])", "", ""},
        {R"("eventRules")", "", ""},
        {R"({"module":"eventRules","name_action":"Arm"} trailing)", "", ""},
        {R"({"module":"eventRules","name_action":"Arm")", "", ""},
        {"", "", ""},
        {"{\"module\":\"\xff\"}", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const CallbackBody parsed = parseCallbackBody(c.body);
        EXPECT_EQ(parsed.module, c.module);
        EXPECT_EQ(parsed.nameAction, c.nameAction);
    }
}

}  // namespace
}  // namespace rivo::web
