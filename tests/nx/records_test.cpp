/*
 * Unit tests for the NX record types and the text helpers they use. They fix the JSON member order
 * and the omission rules of each record. They also cover how decoding treats missing, null,
 * mistyped or broken input, the stable case-insensitive sorts of servers and cameras, the
 * filtering of local storages and the free-space fallback. The last tests cover the quoting and
 * path-segment escaping used in messages and request paths. Each test builds its input inline and
 * compares against exact strings, so a change to a record's field order or to an escape rule fails
 * here first.
 */
#include <gtest/gtest.h>

#include "common/platform_fs.h"
#include "common/text.h"
#include "nx/nx.h"
#include "nx/nx_storage.h"
#include "nx/records.h"
#include "support/temp_dir.h"

namespace rivo::nx {
namespace {

// Serializes through ordered_json so the keys keep the order the record's serializer writes them
// in; the exact-string expectations below depend on that order.
std::string dump(const auto& record) { return nlohmann::ordered_json(record).dump(); }

TEST(NxRecords, WriteKeysInOrderAndOmitEmptyMembers) {
    // The positional fields are endpoints, name, osInfo, status and id. The empty status is left
    // out of the output entirely, and once it is set it appears between osInfo and id.
    ServersJson server{{"https://10.0.0.1:7001"}, "srv", {"linux_x64", "ubuntu", "22.04"}, "", "{s1}"};
    EXPECT_EQ(dump(server), R"({"endpoints":["https://10.0.0.1:7001"],"name":"srv","osInfo":{"platform":"linux_x64",)"
                            R"("variant":"ubuntu","variantVersion":"22.04"},"id":"{s1}"})");
    server.Status = "Online";
    EXPECT_NE(dump(server).find(R"("variantVersion":"22.04"},"status":"Online","id")"), std::string::npos);

    // The fields run credentials, mac, model, name, vendor, id, status. The empty vendor is
    // dropped, and the quote inside the password comes out escaped in the JSON.
    camerasJson camera{{"p\"w", "admin"}, "AA:BB", "M1", "Door", "", "{c1}", "Online"};
    EXPECT_EQ(dump(camera), R"({"credentials":{"password":"p\"w","user":"admin"},"mac":"AA:BB","model":"M1",)"
                            R"("name":"Door","id":"{c1}","status":"Online"})");
    camera.Vendor = "Axis";
    EXPECT_NE(dump(camera).find(R"("name":"Door","vendor":"Axis","id")"), std::string::npos);

    // A user with only id and name set serializes to just those two keys, so empty strings and
    // false flags are omitted. The fully set user below fixes the order of all ten members.
    User plain;
    plain.ID = "u1";
    plain.Name = "bob";
    EXPECT_EQ(dump(plain), R"({"id":"u1","name":"bob"})");
    User full{"b@x", "Bob B", "u1", true, "bob", "r1", "local", "GlobalAdminPermission", true, true};
    EXPECT_EQ(dump(full), R"({"email":"b@x","fullName":"Bob B","id":"u1","isHttpDigestEnabled":true,"name":"bob",)"
                          R"("userRoleId":"r1","type":"local","permissions":"GlobalAdminPermission",)"
                          R"("isOwner":true,"isEnabled":true})");

    // Unlike the records above, a default Session keeps its zero numbers and empty strings in the
    // output.
    EXPECT_EQ(dump(Session{}), R"({"ageS":0,"expiresInS":0,"token":"","username":""})");
    EXPECT_EQ(dump(local{"{id}", "6.2.0.1"}), R"({"id":"{id}","version":"6.2.0.1"})");
}

TEST(NxRecords, DecodingToleratesMissingAndNullButNotWrongTypes) {
    struct Case {
        const char* body;
        bool ok;
        const char* name;
    };
    // Unknown members are ignored and null counts as absent, which leaves the default. Each of
    // these fails the whole decode: a member of the wrong type, an object where a list is
    // expected, a non-object element, truncated text, or an empty body.
    const Case cases[] = {
        {R"([{"name":"a","extra":{"x":1}}])", true, "a"},
        {R"([{"name":null,"isEnabled":null}])", true, ""},
        {R"([{}])", true, ""},
        {R"([{"name":7}])", false, ""},
        {R"([{"isEnabled":"yes"}])", false, ""},
        {R"({"name":"a"})", false, ""},
        {R"([1])", false, ""},
        {R"([{"name":"a"})", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto users = decodeJson<std::vector<User>>(std::string(c.body));
        ASSERT_EQ(users.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(users->at(0).Name, c.name);
        }
    }
    // A missing body (nullopt, as distinct from an empty string) also yields no value.
    EXPECT_FALSE(decodeJson<Session>(std::nullopt).has_value());
}

// Camera answers hold passwords; where the decoder stops it must not quote them.
TEST(NxRecords, DecodeErrorsNeverQuoteTheAnswer) {
    struct Case {
        const char* body;
        const char* err;
    };
    // The messages carry only the library's error id and a byte offset, never text from the body.
    // The first body ends inside the password string. The second fails at byte 47, the 'o' after
    // the closed list. The third parses, but its name holds an array.
    const Case cases[] = {
        {R"([{"credentials":{"user":"root","password":"Entr@nce-Pass)", "JSON parse error 101 at byte 57"},
        {R"([{"credentials":{"password":"Entr@nce-Pass"}} oops])", "JSON parse error 101 at byte 47"},
        {R"([{"credentials":{"password":"Entr@nce-Pass"},"name":["Entr@nce-Pass"]}])", "JSON type error 302"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::string error;
        EXPECT_FALSE(decodeJson<std::vector<camerasJson>>(std::string(c.body), &error));
        EXPECT_EQ(error, c.err);
    }
}

TEST(SortServers, ByVariantThenVariantVersionIgnoringCaseStably) {
    auto server = [](const char* id, const char* variant, const char* version) {
        ServersJson s;
        s.Id = id;
        s.OsInfo.Variant = variant;
        s.OsInfo.VariantVersion = version;
        return s;
    };
    // Expected 435621. The empty variant (4) sorts first. The three spellings of one variant at
    // 20.04 compare equal ignoring case and keep their input order 3, 5, 6. The same variant at
    // 22.04 (2) comes next, then the remaining variant (1).
    std::vector<ServersJson> servers{server("1", "windows", "10"),   server("2", "Ubuntu", "22.04"),
                                     server("3", "ubuntu", "20.04"), server("4", "", "9"),
                                     server("5", "UBUNTU", "20.04"), server("6", "ubuntu", "20.04")};
    sortServers(servers);
    std::string order;
    for (const auto& s : servers) order += s.Id;
    EXPECT_EQ(order, "435621");
}

TEST(SortCameras, ByVendorThenNameIgnoringCaseStably) {
    auto camera = [](const char* id, const char* vendor, const char* name) {
        camerasJson c;
        c.Id = id;
        c.Vendor = vendor;
        c.Name = name;
        return c;
    };
    // Expected 534162. The empty vendor (5) comes first. The four cameras sharing a vendor order
    // by name: gate and Gate tie and stay 3, 4, then Yard, then the name whose first byte is above
    // ASCII (6). The other vendor (2) comes last.
    std::vector<camerasJson> cameras{camera("1", "axis", "Yard"), camera("2", "Hanwha", "door"),
                                     camera("3", "AXIS", "gate"), camera("4", "Axis", "Gate"),
                                     camera("5", "", "zz"),       camera("6", "axis", "\xc3\x84rea")};
    sortCameras(cameras);
    std::string order;
    for (const auto& c : cameras) order += c.Id;
    EXPECT_EQ(order, "534162");
}

TEST(ParseLocalNxStorages, KeepsLocalOnesInServerOrder) {
    // Here parameters.space holds a string, so the whole parse fails with the "parse storages
    // JSON: " prefix rather than skipping that entry.
    const char* body = R"([
        {"id":"{a}","type":"local","isUsedForWriting":true,"path":"/srv/a/","parameters":{"space":"x"}},
        {"id":"{b}","type":"smb","path":"smb://nas/b","parameters":{"space":5}}
    ])";
    auto wrongType = parseLocalNxStorages(body);
    ASSERT_FALSE(wrongType);
    EXPECT_EQ(wrongType.error().message().rfind("parse storages JSON: ", 0), 0u) << wrongType.error().message();

    // Only type exactly "local" is kept, in input order, so "Local" and smb are dropped.
    // isUsedForWriting does not filter. A null, absent or missing space leaves Space empty, and
    // the path is kept verbatim.
    auto storages = parseLocalNxStorages(R"([
        {"id":"{a}","type":"local","isUsedForWriting":false,"path":"/srv/a/","parameters":{"space":1000}},
        {"id":"{b}","type":"smb","path":"smb://nas/b","parameters":{"space":5}},
        {"id":"{c}","type":"Local","path":"/srv/c/"},
        {"id":"{d}","type":"local","path":"/srv/d/","parameters":{"space":null}},
        {"id":"{e}","type":"local","path":"/srv/e/","parameters":{}},
        {"id":"{f}","type":"local","path":"C:\\media\\"}
    ])");
    ASSERT_TRUE(storages) << storages.error().message();
    ASSERT_EQ(storages->size(), 4u);
    EXPECT_EQ((*storages)[0].Id, "{a}");
    EXPECT_EQ((*storages)[0].Path, "/srv/a/");
    EXPECT_EQ((*storages)[0].Space, 1000);
    EXPECT_EQ((*storages)[1].Id, "{d}");
    EXPECT_FALSE((*storages)[1].Space.has_value());
    EXPECT_EQ((*storages)[2].Id, "{e}");
    EXPECT_FALSE((*storages)[2].Space.has_value());
    EXPECT_EQ((*storages)[3].Path, "C:\\media\\");

    // Empty text, an object, truncated text, JSON null and a mistyped type member all fail with
    // the same prefix.
    for (const char* bad : {"", "{}", "[", "null", "[{\"type\":1}]"}) {
        SCOPED_TRACE(bad);
        auto r = parseLocalNxStorages(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message().rfind("parse storages JSON: ", 0), 0u);
    }
}

TEST(ResolveTimelapseStorageFreeSpace, ServerFigureThenFileSystem) {
    // A server figure, zero included, is returned as is, without looking at the path.
    EXPECT_EQ(*resolveTimelapseStorageFreeSpace({"{a}", "/does/not/matter", 1234}), 1234);
    EXPECT_EQ(*resolveTimelapseStorageFreeSpace({"{a}", "/does/not/matter", 0}), 0);

    testing::TempDir dir;
    // With no server figure, the free bytes of the path's file system are used; the temporary
    // directory exists, so this must succeed.
    auto fromDisk = resolveTimelapseStorageFreeSpace({"{a}", dir.path().string(), std::nullopt});
    ASSERT_TRUE(fromDisk) << fromDisk.error().message();
    auto direct = filesystemFreeBytes(dir.path().string());
    ASSERT_TRUE(direct);
    EXPECT_GT(*fromDisk, 0);

    std::string missing = (dir / "gone").string();
    // The id is quoted with escaping, as quote does. The path goes in raw, and the operating
    // system's error text ends the message.
    auto failed = resolveTimelapseStorageFreeSpace({"{x\"y}", missing, std::nullopt});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "storage \"{x\\\"y}\" missing parameters.space and cannot stat path \"" +
                                            missing + "\": No such file or directory");
}

TEST(NxText, QuoteEscapesLikeTheLogReader) {
    struct Case {
        const char* in;
        const char* want;
    };
    // quote wraps the text in double quotes and backslash-escapes quote and backslash. It writes
    // newline and tab as \n and \t, and other control bytes and 0x7f as lowercase \xNN. UTF-8
    // bytes pass through untouched.
    const Case cases[] = {
        {"cam1", "\"cam1\""},           {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""}, {"line\nbreak\t", "\"line\\nbreak\\t\""},
        {"\x01\x7f", "\"\\x01\\x7f\""}, {"Kamera \xc3\x84", "\"Kamera \xc3\x84\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(quote(c.in), c.want);
    }
}

TEST(NxText, PathSegmentsCannotEscapeTheirPlace) {
    struct Case {
        const char* in;
        const char* want;
    };
    // Only letters, digits, '-', '_' and '~' stay. Every other byte, the dot included, becomes %XX
    // with uppercase hex. This means ".." and slashes cannot leave the segment, and ?, #, = or
    // line breaks cannot end it.
    const Case cases[] = {
        {"vms-0123abcd-ef", "vms-0123abcd-ef"},
        {"{5d1e-aa}", "%7B5d1e-aa%7D"},
        {"..", "%2E%2E"},
        {"a/../../users?x=1#f", "a%2F%2E%2E%2F%2E%2E%2Fusers%3Fx%3D1%23f"},
        {"sp ace\r\n", "sp%20ace%0D%0A"},
        {"\xc3\x84_~", "%C3%84_~"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(escapePathSegment(c.in), c.want);
    }
    // trimSpace strips spaces, tabs, CR and LF from both ends and returns an empty string when
    // nothing else is left.
    EXPECT_EQ(trimSpace(" \t id \n"), "id");
    EXPECT_EQ(trimSpace(" \t\r\n"), "");
}

}  // namespace
}  // namespace rivo::nx
