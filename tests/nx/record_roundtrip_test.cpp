/*
 * Drives each resource record type through decode, encode and decode again, using tables of rows.
 * expectRoundTrips reads row.in with decodeJson<T> and expects the read to fail exactly when out
 * is nullptr. It then writes the record through nlohmann::ordered_json, compares that text with
 * out, and reads it back to check it writes the same text again. Each test first runs the shared
 * kNotAnObject rows and then its own rows for missing, null, wrong-typed and extra members.
 */
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "nx/records.h"

// The resource records read, written, and read again: the written form keeps the member order and
// omissions, and the second reading gives the same record, whatever the first document held. The
// event rule documents have their own tables in event_rules_test.cpp.
namespace rivo::nx {
namespace {

// in is a std::string, so rows can carry raw bytes such as the invalid UTF-8 case.
struct Row {
    const char* name;
    std::string in;
    const char* out;  // the written form of the record read from `in`; nullptr when the read fails
};

template <class T>
void expectRoundTrips(std::span<const Row> rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto first = decodeJson<T>(row.in);
        // ASSERT_EQ returns from expectRoundTrips, so one wrong outcome skips the rest of that
        // table's rows.
        ASSERT_EQ(first.has_value(), row.out != nullptr);
        if (!first) continue;
        // ordered_json keeps members in the order the record's conversion writes them, so each out
        // string fixes that order, which is not always alphabetical. For example, StorageAnswer
        // starts with id.
        const std::string written = nlohmann::ordered_json(*first).dump();
        EXPECT_EQ(written, row.out);
        // Reading the written text must succeed and write the same text, so the writer never
        // produces something the reader rejects.
        auto second = decodeJson<T>(written);
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(nlohmann::ordered_json(*second).dump(), written);
    }
}

// Rows that fail the read of every record: not a JSON object, or not JSON at all.
const Row kNotAnObject[] = {
    {"array", "[]", nullptr},
    {"text", R"("x")", nullptr},
    {"null", "null", nullptr},
    {"number", "1", nullptr},
    {"truncated", R"({"id":"a")", nullptr},
    {"invalid UTF-8", "{\"id\":\"\xff\"}", nullptr},
};

// Runs the shared failure rows for type T, so every record rejects non-objects, cut-off JSON and
// invalid UTF-8.
template <class T>
void expectNotAnObjectFails() {
    expectRoundTrips<T>(kNotAnObject);
}

// The unknown extra member is dropped, while the largest 64-bit value and a negative number
// survive. Missing or null members are written as 0 or "". A text where a number belongs, or the
// reverse, makes the read fail.
TEST(RecordRoundTrip, Session) {
    expectNotAnObjectFails<Session>();
    const Row rows[] = {
        {"every member, extra dropped",
         R"({"username":"ü","token":"t\"k","expiresInS":-1,"ageS":9223372036854775807,"extra":[1]})",
         R"({"ageS":9223372036854775807,"expiresInS":-1,"token":"t\"k","username":"ü"})"},
        {"missing and null", R"({"token":null})", R"({"ageS":0,"expiresInS":0,"token":"","username":""})"},
        {"text for a number", R"({"ageS":"5"})", nullptr},
        {"number for a text", R"({"token":5})", nullptr},
        {"object for a text", R"({"username":{}})", nullptr},
    };
    expectRoundTrips<Session>(rows);
}

// The unknown "x" member is dropped, and missing or null texts are written as "".
TEST(RecordRoundTrip, LocalServer) {
    expectNotAnObjectFails<local>();
    const Row rows[] = {
        {"every member", R"({"version":"6.2.0.1","id":"{e3f1}","x":null})", R"({"id":"{e3f1}","version":"6.2.0.1"})"},
        {"empty", "{}", R"({"id":"","version":""})"},
        {"null", R"({"id":null,"version":null})", R"({"id":"","version":""})"},
        {"array for a text", R"({"version":["6"]})", nullptr},
    };
    expectRoundTrips<local>(rows);
}

// An empty accessibleResources list and empty id and name are written out, but empty permissions
// and a false isHttpDigestEnabled are left out. A null list becomes [].
TEST(RecordRoundTrip, UserRole) {
    expectNotAnObjectFails<UserRole>();
    const Row rows[] = {
        {"every member",
         R"({"isHttpDigestEnabled":true,"permissions":"p","name":"Админ","id":"r","accessibleResources":["a","b"]})",
         R"({"accessibleResources":["a","b"],"id":"r","name":"Админ","permissions":"p","isHttpDigestEnabled":true})"},
        {"empty members: list and texts kept, flags left out",
         R"({"accessibleResources":[],"permissions":"","isHttpDigestEnabled":false})",
         R"({"accessibleResources":[],"id":"","name":""})"},
        {"nulls", R"({"accessibleResources":null,"name":null})", R"({"accessibleResources":[],"id":"","name":""})"},
        {"number in the list", R"({"accessibleResources":["a",1]})", nullptr},
        {"text for the list", R"({"accessibleResources":"a"})", nullptr},
        {"text for the flag", R"({"isHttpDigestEnabled":"true"})", nullptr},
    };
    expectRoundTrips<UserRole>(rows);
}

TEST(RecordRoundTrip, Server) {
    expectNotAnObjectFails<ServersJson>();
    const Row rows[] = {
        {"every member, nested extra dropped",
         R"({"id":"{s}","status":"Online","osInfo":{"variantVersion":"22.04","variant":"ubuntu","platform":"x",)"
         R"("arch":"arm"},"name":"Süd 🙂","endpoints":["https://10.0.0.1:7001"],"flags":"x"})",
         R"({"endpoints":["https://10.0.0.1:7001"],"name":"Süd 🙂","osInfo":{"platform":"x","variant":"ubuntu",)"
         R"("variantVersion":"22.04"},"status":"Online","id":"{s}"})"},
        {"nothing: nested record written, status left out", "{}",
         R"({"endpoints":[],"name":"","osInfo":{"platform":"","variant":"","variantVersion":""},"id":""})"},
        {"null nested record", R"({"osInfo":null,"status":null})",
         R"({"endpoints":[],"name":"","osInfo":{"platform":"","variant":"","variantVersion":""},"id":""})"},
        {"control character escaped", R"({"name":"a\u0001b"})",
         R"({"endpoints":[],"name":"a\u0001b","osInfo":{"platform":"","variant":"","variantVersion":""},"id":""})"},
        {"array for the nested record", R"({"osInfo":[]})", nullptr},
        {"text for the nested record", R"({"osInfo":"linux"})", nullptr},
        {"number inside the nested record", R"({"osInfo":{"variant":1}})", nullptr},
        {"object in the endpoints", R"({"endpoints":[{}]})", nullptr},
    };
    expectRoundTrips<ServersJson>(rows);
}

// credentials is always written, and its unknown member is dropped. An empty vendor is left out
// while the other empty texts are written. Escaped backslash and quote survive the round trip
// unchanged.
TEST(RecordRoundTrip, Camera) {
    expectNotAnObjectFails<camerasJson>();
    const Row rows[] = {
        {"every member",
         R"({"status":"Online","id":"{c}","vendor":"Axis","name":"Tür","model":"M","mac":"AA",)"
         R"("credentials":{"user":"root","password":"p\\w\"","extra":1}})",
         R"({"credentials":{"password":"p\\w\"","user":"root"},"mac":"AA","model":"M","name":"Tür","vendor":"Axis",)"
         R"("id":"{c}","status":"Online"})"},
        {"nothing", "{}",
         R"({"credentials":{"password":"","user":""},"mac":"","model":"","name":"","id":"","status":""})"},
        {"null credentials and members", R"({"credentials":null,"vendor":null,"mac":null})",
         R"({"credentials":{"password":"","user":""},"mac":"","model":"","name":"","id":"","status":""})"},
        {"credentials as text", R"({"credentials":"root:pw"})", nullptr},
        {"number for the password", R"({"credentials":{"password":1234}})", nullptr},
        {"bool for a text", R"({"status":true})", nullptr},
    };
    expectRoundTrips<camerasJson>(rows);
}

// id and name are always written, but other empty texts and false flags are left out. digest does
// not appear in the written form. With a repeated member, the later value is read.
TEST(RecordRoundTrip, User) {
    expectNotAnObjectFails<User>();
    const Row rows[] = {
        {"every member",
         R"({"isEnabled":true,"isOwner":true,"permissions":"p","type":"local","userRoleId":"r","name":"bob",)"
         R"("isHttpDigestEnabled":true,"id":"u","fullName":"Bøb","email":"b@x","digest":"secret"})",
         R"({"email":"b@x","fullName":"Bøb","id":"u","isHttpDigestEnabled":true,"name":"bob","userRoleId":"r",)"
         R"("type":"local","permissions":"p","isOwner":true,"isEnabled":true})"},
        {"empty and false members left out",
         R"({"email":"","isEnabled":false,"isOwner":false,"type":"","name":"n"})", R"({"id":"","name":"n"})"},
        {"later duplicate wins", R"({"name":"a","name":"b"})", R"({"id":"","name":"b"})"},
        {"nulls", R"({"email":null,"isOwner":null,"id":null})", R"({"id":"","name":""})"},
        {"text for a flag", R"({"isOwner":"yes"})", nullptr},
        {"number for a flag", R"({"isEnabled":1})", nullptr},
        {"array for a text", R"({"email":[]})", nullptr},
    };
    expectRoundTrips<User>(rows);
}

// space must be a number, so the text "x1" fails the whole read. Other parameter members are
// dropped, and parameters is written as {} when space is missing or null. A zero space is still
// written, which keeps it apart from a missing one.
TEST(RecordRoundTrip, StorageAnswer) {
    expectNotAnObjectFails<nxStorageAPIRecord>();
    const Row rows[] = {
        {"every member",
         R"({"parameters":{"space":"x1","other":1},"path":"/srv/ä/","isUsedForWriting":true,"type":"local","id":"{a}"})",
         nullptr},
        {"space as a number",
         R"({"parameters":{"space":1000,"other":1},"path":"/srv/ä/","isUsedForWriting":true,"type":"local","id":"{a}"})",
         R"({"id":"{a}","type":"local","isUsedForWriting":true,"path":"/srv/ä/","parameters":{"space":1000}})"},
        {"no parameters", R"({"id":"{b}"})",
         R"({"id":"{b}","type":"","isUsedForWriting":false,"path":"","parameters":{}})"},
        {"null parameters and space", R"({"parameters":null})",
         R"({"id":"","type":"","isUsedForWriting":false,"path":"","parameters":{}})"},
        {"null space", R"({"parameters":{"space":null}})",
         R"({"id":"","type":"","isUsedForWriting":false,"path":"","parameters":{}})"},
        {"zero space is kept", R"({"parameters":{"space":0}})",
         R"({"id":"","type":"","isUsedForWriting":false,"path":"","parameters":{"space":0}})"},
        {"parameters as a list", R"({"parameters":[1]})", nullptr},
        {"text for the flag", R"({"isUsedForWriting":"true"})", nullptr},
    };
    expectRoundTrips<nxStorageAPIRecord>(rows);
}

}  // namespace
}  // namespace rivo::nx
