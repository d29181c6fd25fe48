/*
 * Tests the HTML side of the web layer. It covers the template engine's block and define layout
 * rules, the failure answer for missing or malformed templates, and escaping of data that comes
 * from the Nx server. It also covers the camera-password and server-list pages, static checks on
 * every embedded template and script, exact-path lookup in the embedded asset table, and two
 * form-validation helpers. Small cases render through a Templates built from an in-memory file
 * map. Whole-page cases go through a Fixture that sends requests, with an optional admin token,
 * and holds an Nx client the test fills.
 */
#include <gtest/gtest.h>

#include <regex>

#include "support/log_capture.h"
#include "web/assets.h"
#include "web/html.h"
#include "web/web_fixture.h"

namespace rivo::web {
namespace {

// A layout with five blocks, three empty and two with default text; a page fills a block by
// defining a template of the same name. The trailing define adds TableFooter, which pages can
// insert, and it emits nothing where it stands.
const std::string kLayout = R"(<html><main>
{{!block Header}}{{!end}}
{{!block Content}}{{!end}}
{{!block Scripts}}{{!end}}
{{!block Page_Controls}}<nav>controls</nav>{{!end}}
{{!block Footer}}<footer>default footer</footer>{{!end}}
</main></html>
{{!define TableFooter}}<tr><th colspan="99">made here</th></tr>{{!end}})";

// Builds templates from the file map, renders the page plus any extra template files into a fresh
// response, and returns that response.
WebResponse render(const std::map<std::string, std::string>& files, const std::string& page, HtmlOut out = {},
                   const std::vector<std::string>& extras = {}) {
    Templates t(files);
    WebResponse r;
    t.renderPage(r, page, extras, std::move(out));
    return r;
}

TEST(Render, PageWithHeaderAndContentKeepsTheLayoutDefaults) {
    HtmlOut out;
    out.Content = "C<1>";
    WebResponse r = render({{"layout.html", kLayout},
                            {"p.html",
                             "{{!define Header}}<h1>Title</h1>{{!end}}{{!define Content}}<p>{{Content}}</p>"
                             "<table>{{{tpl.TableFooter}}}</table>{{!end}}"}},
                           "p.html", out);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
    // Trace: Header and Content come from the page. Scripts stays empty and leaves a bare line.
    // Page_Controls and Footer keep their defaults, and the trailing define emits nothing.
    // {{Content}} is escaped, while the triple-brace tpl.TableFooter is inserted as markup.
    EXPECT_EQ(
        r.body,
        "<html><main>\n<h1>Title</h1>\n<p>C&lt;1&gt;</p><table><tr><th colspan=\"99\">made here</th></tr></table>\n"
        "\n<nav>controls</nav>\n<footer>default footer</footer>\n</main></html>\n");
}

TEST(Render, PageReplacesTheFooterAndExtrasAddTemplates) {
    HtmlOut out;
    out.Status.RivoVersion = "v1 <beta>";
    // The page's Footer replaces the default, its Content pulls RecentActions from the extra file,
    // and the untouched Page_Controls block keeps its default.
    WebResponse r = render({{"layout.html", kLayout},
                            {"s.html",
                             "{{!define Footer}}<p>Version: {{Status.RivoVersion}}</p>{{!end}}"
                             "{{!define Content}}{{{tpl.RecentActions}}}{{!end}}"},
                            {"partials/ra.html", "{{!define RecentActions}}<ul>recent</ul>{{!end}}"}},
                           "s.html", out, {"partials/ra.html"});
    EXPECT_NE(r.body.find("<p>Version: v1 &lt;beta&gt;</p>"), std::string::npos);
    EXPECT_EQ(r.body.find("default footer"), std::string::npos);
    EXPECT_NE(r.body.find("<ul>recent</ul>"), std::string::npos);
    EXPECT_NE(r.body.find("<nav>controls</nav>"), std::string::npos);
}

// The page record never holds a secret, whatever a template asks for.
TEST(Render, PageDataHoldsNoPassword) {
    Fixture f;
    // The template asks for each name a password might be stored under, both at top level and
    // under Status, and every one renders empty, leaving [].
    f.settings.createSetting("Password", "Stored-Nx-Secret-1");
    f.settings.createSetting("BearerToken", "vms-token-Secret-2");
    HtmlOut out;
    out.Status = storage::getSystemDb(f.settings, f.dir / "backup");
    WebResponse r = render({{"layout.html", kLayout},
                            {"p.html",
                             "{{!define Content}}[{{Status.NxPassword}}{{Status.Password}}"
                             "{{Status.BearerToken}}{{NxPassword}}{{Password}}]{{!end}}"}},
                           "p.html", out);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("[]"), std::string::npos);
    // Whole pages requested with an admin token must not echo either stored value either.
    for (const char* page : {"/", "/index.html", "/status.html", "/login.html", "/servers.html", "/passwords.html"}) {
        SCOPED_TRACE(page);
        std::string body = f.send("GET", page, kAdminToken).body;
        EXPECT_EQ(body.find("Stored-Nx-Secret-1"), std::string::npos);
        EXPECT_EQ(body.find("Secret-2"), std::string::npos);
    }
}

TEST(Render, MissingOrInvalidTemplatesAnswer500WithAnEmptyBody) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        const char* page;
        std::vector<std::string> extras;
    };
    // Each case breaks rendering at a different point: an absent page, extra file or layout; an
    // unclosed section or unterminated define in the page; a block used in a page instead of the
    // layout; or an unclosed section in the layout itself.
    const Case cases[] = {
        {"missing page", {{"layout.html", kLayout}}, "nope.html", {}},
        {"missing extra", {{"layout.html", kLayout}, {"p.html", ""}}, "p.html", {"templates/partials/none.html"}},
        {"missing layout", {{"p.html", ""}}, "p.html", {}},
        {"unclosed section", {{"layout.html", kLayout}, {"p.html", "{{!define Content}}{{#x}}{{!end}}"}}, "p.html", {}},
        {"unterminated define", {{"layout.html", kLayout}, {"p.html", "{{!define Content}}abc"}}, "p.html", {}},
        {"block outside layout", {{"layout.html", kLayout}, {"p.html", "{{!block Content}}x{{!end}}"}}, "p.html", {}},
        {"bad layout", {{"layout.html", "{{#open}}"}, {"p.html", ""}}, "p.html", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture logs;
        WebResponse r = render(c.files, c.page, {}, c.extras);
        // No partial output leaks: the response is 500 and nothing is written to the body.
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "");
    }
}

TEST(Render, EmbeddedLayoutHasItsHeadBodyAssetsAndNavigation) {
    Fixture f;
    // The request is anonymous, so the navigation offers Login; the admin request at the end
    // offers Logout instead.
    std::string body = f.send("GET", "/about.html").body;
    const char* wanted[] = {
        "<html lang=\"en\">",
        "<title>Rivo</title>",
        "<link rel=\"stylesheet\" href=\"/css/bootstrap.min.css\">",
        "<link rel=\"stylesheet\" href=\"/css/bootstrap-icons.css\">",
        "<link rel=\"stylesheet\" href=\"/css/rivo.css\">",
        "<link rel=\"icon\" href=\"/img/favicon.ico\">",
        "<script src=\"/js/bootstrap.bundle.min.js\"></script>",
        "<script src=\"/js/rivo_script.js\"></script>",
        "href=\"/index.html\"",
        "href=\"/status.html\">Status</a>",
        "href=\"/passwords.html\">Camera Passwords</a>",
        "href=\"/servers.html\">Server List</a>",
        "href=\"/profiles.html\">Rule Groups</a>",
        "href=\"/timers.html\">Timers</a>",
        "href=\"/schedule.html\">Schedules</a>",
        "href=\"/timelapse.html\">Timelapse</a>",
        "href=\"/user-roster.html\">User Roster</a>",
        "href=\"/about.html\">About</a>",
        "href=\"/login.html?login\">Login</a>",
        "data-rivo-back",
        "href=\"#top\"",
        "<footer",
    };
    for (const char* w : wanted) {
        SCOPED_TRACE(w);
        EXPECT_NE(body.find(w), std::string::npos);
    }
    // Script order is fixed: the bundle comes before rivo_script.js in the page.
    EXPECT_LT(body.find("bootstrap.bundle.min.js"), body.find("rivo_script.js"));
    EXPECT_NE(f.send("GET", "/about.html", kAdminToken).body.find("href=\"/login.html?logout\">Logout</a>"),
              std::string::npos);
}

// Values from the Nx server land only as escaped text or quoted attribute values.
TEST(Render, HostileTextsFromTheNxServerAreEscaped) {
    // Each string tries a different way out of its context: closing an attribute to open a script
    // tag, a javascript: address, a single-quoted event handler, template syntax that must not be
    // expanded a second time, and an image tag with an error handler.
    const std::string hostile[] = {
        "\"><script>alert('x')</script>", "javascript:alert(1)",          "' onmouseover='alert(1)",
        "{{Status.NxPassword}}",          "<img src=x onerror=alert(1)>",
    };
    Fixture f;
    // Every text field of each camera and server gets the string, credentials included.
    for (const auto& text : hostile) {
        nx::camerasJson c;
        c.Id = text;
        c.Name = text;
        c.Vendor = text;
        c.Credentials.User = text;
        c.Credentials.Password = text;
        c.Status = "Online";
        f.nx.cameras.push_back(c);
        nx::ServersJson s;
        s.Name = text;
        s.OsInfo = {text, text, text};
        s.Status = text;
        f.nx.servers.push_back(s);
    }
    f.settings.createSetting("NxPassword", "must-not-show");
    for (const char* target : {"/passwords.html?showThumbnails", "/servers.html"}) {
        SCOPED_TRACE(target);
        std::string body = f.send("GET", target, kAdminToken).body;
        EXPECT_EQ(body.find("<script>alert"), std::string::npos);
        EXPECT_EQ(body.find("<img src=x"), std::string::npos);
        EXPECT_EQ(body.find("' onmouseover"), std::string::npos);
        EXPECT_EQ(body.find("src=\"javascript:"), std::string::npos);
        // Double and single quotes are escaped as &quot; and &apos;, along with < and >.
        EXPECT_NE(body.find("&quot;&gt;&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;"), std::string::npos);
        EXPECT_NE(body.find("{{Status.NxPassword}}"), std::string::npos);  // shown as text, never expanded
    }
    std::string passwords = f.send("GET", "/passwords.html?showThumbnails", kAdminToken).body;
    // In the thumbnail address the id is percent-encoded rather than HTML-escaped, so quotes,
    // angle brackets, parentheses and the slash each become a %XX sequence.
    EXPECT_NE(passwords.find("src=\"/api/v1/?thumbnail=%22%3E%3Cscript%3Ealert%28%27x%27%29%3C%2Fscript%3E\""),
              std::string::npos);
    // The javascript: text appears only as a quoted data attribute value and never as a src.
    EXPECT_NE(passwords.find("data-camera-name=\"javascript:alert(1)\""), std::string::npos);
}

TEST(Render, CameraPasswordsPage) {
    Fixture f;
    auto camera = [](const char* id, const char* name, const char* status) {
        nx::camerasJson c;
        c.Id = id;
        c.Name = name;
        c.Vendor = "Axis";
        c.Status = status;
        // The credential strings are built from the id, so each rendered cell can be traced back
        // to its camera.
        c.Credentials = {"pw-" + std::string(id), "user-" + std::string(id)};
        return c;
    };
    f.nx.cameras = {camera("c1", "Gate", "Online"), camera("c2", "Yard", "Unauthorized"),
                    camera("c3", "Dock", "Offline")};
    std::string anon = f.send("GET", "/passwords.html").body;
    EXPECT_NE(anon.find("<a href=\"./login.html\">Please Login</a> to view camera passwords"), std::string::npos);
    EXPECT_EQ(anon.find("pw-c1"), std::string::npos);
    // The anonymous view withholds credentials, yet the page still makes its one camera request.
    EXPECT_EQ(f.nx.requests, 1);  // fetched all the same

    std::string off = f.send("GET", "/passwords.html", kAdminToken).body;
    EXPECT_NE(off.find("<code>user-c1</code>"), std::string::npos);
    EXPECT_NE(off.find("<code>pw-c1</code>"), std::string::npos);
    EXPECT_NE(off.find("href=\"/passwords.html?showThumbnails\""), std::string::npos);
    EXPECT_EQ(off.find("<img class=\"camera-thumbnail\""), std::string::npos);
    EXPECT_NE(off.find("data-rivo-export-table=\"cameras\" data-rivo-export-name=\"CameraList\""), std::string::npos);
    // Disabled appears without showThumbnails, and Enabled appears once it is set.
    EXPECT_NE(off.find(">Disabled<"), std::string::npos);

    std::string on = f.send("GET", "/passwords.html?showThumbnails", kAdminToken).body;
    // Only the Online camera gets a thumbnail; the Unauthorized and Offline cameras show N/A
    // instead, which the count below expects twice.
    EXPECT_NE(on.find("src=\"/api/v1/?thumbnail=c1\""), std::string::npos);
    EXPECT_EQ(on.find("thumbnail=c2"), std::string::npos);
    EXPECT_EQ(on.find("thumbnail=c3"), std::string::npos);
    EXPECT_NE(on.find("href=\"/passwords.html\""), std::string::npos);
    EXPECT_NE(on.find("Hide Thumbnails"), std::string::npos);
    EXPECT_NE(on.find(">Enabled<"), std::string::npos);
    EXPECT_NE(on.find("id=\"camera-count\">3<"), std::string::npos);
    std::size_t na = 0;
    for (auto p = on.find(">N/A<"); p != std::string::npos; p = on.find(">N/A<", p + 1)) ++na;
    EXPECT_EQ(na, 2u);
}

TEST(Render, ServerListBadges) {
    Fixture f;
    auto server = [](const char* name, const char* status) {
        nx::ServersJson s;
        s.Name = name;
        s.Status = status;
        return s;
    };
    // Online maps to a success badge and Offline to danger. Any other status, the empty one
    // included, maps to warning, with the status text after the icon, so server c leaves nothing
    // before </span>.
    f.nx.servers = {server("a", "Online"), server("b", "Offline"), server("c", ""), server("d", "Unknown")};
    std::string body = f.send("GET", "/servers.html").body;  // shown to everyone
    EXPECT_NE(body.find("badge text-bg-success\"><i class=\"bi bi-check-circle\"></i> Online"), std::string::npos);
    EXPECT_NE(body.find("badge text-bg-danger\"><i class=\"bi bi-x-circle\"></i> Offline"), std::string::npos);
    EXPECT_NE(body.find("badge text-bg-warning\"><i class=\"bi bi-exclamation-triangle\"></i> Unknown"),
              std::string::npos);
    EXPECT_NE(body.find("badge text-bg-warning\"><i class=\"bi bi-exclamation-triangle\"></i> </span>"),
              std::string::npos);
    EXPECT_NE(body.find("id=\"server-count\">4<"), std::string::npos);
    EXPECT_NE(body.find("data-rivo-export-table=\"servers\" data-rivo-export-name=\"ServerList\""), std::string::npos);
}

// Data never reaches script: no inline script bodies, no event-handler attributes, no
// javascript: addresses or style attributes with template tags, and nothing unescaped
// except the rendered templates themselves.
TEST(Templates, NoTemplateCarriesDataIntoScript) {
    // Counts the html templates checked, so the loop cannot pass with nothing to check; at least 6
    // must be seen.
    std::size_t seen = 0;
    for (const auto& asset : embeddedAssets()) {
        if (!asset.path.ends_with(".html")) continue;
        ++seen;
        SCOPED_TRACE(std::string(asset.path));
        std::string text(asset.bytes);
        std::smatch m;
        // Matches each script element lazily up to its first closing tag. Group 1 holds the
        // attributes and group 2 the body; the body must be empty and the src must point under
        // /js/.
        const std::regex script(R"(<script\b([^>]*)>([\s\S]*?)</script>)", std::regex::icase);
        const std::regex unescaped(R"(\{\{\{([^}]*)\}\}\})");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), script); it != std::sregex_iterator(); ++it) {
            EXPECT_EQ((*it)[2].str(), "") << "inline script";
            EXPECT_NE((*it)[1].str().find("src=\"/js/"), std::string::npos) << (*it)[0].str();
        }
        // This pattern finds event-handler attributes such as onclick=.
        EXPECT_FALSE(std::regex_search(text, m, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase))) << m.str();
        EXPECT_FALSE(std::regex_search(text, m, std::regex(R"(javascript:)", std::regex::icase))) << m.str();
        // Template tags may not appear inside a style attribute or open an href, src or action
        // value. No tag may begin with &, >, = or <; in Mustache syntax the first three mean
        // unescaped output, a partial and a delimiter change.
        EXPECT_FALSE(std::regex_search(text, m, std::regex(R"(style\s*=\s*"[^"]*\{\{)", std::regex::icase))) << m.str();
        EXPECT_FALSE(std::regex_search(text, m, std::regex(R"((href|src|action)\s*=\s*"\{\{)", std::regex::icase)))
            << m.str();
        EXPECT_FALSE(std::regex_search(text, m, std::regex(R"(\{\{\s*[&>=<])"))) << m.str();
        // Triple braces output without escaping, so only tpl.* templates may use them and data
        // fields never may.
        for (auto it = std::sregex_iterator(text.begin(), text.end(), unescaped); it != std::sregex_iterator(); ++it)
            EXPECT_TRUE((*it)[1].str().starts_with("tpl.")) << (*it)[0].str();
    }
    EXPECT_GE(seen, 6u);
}

TEST(Assets, TableIsSortedCanonicalAndComplete) {
    auto assets = embeddedAssets();
    // Strictly ascending paths mean the table is sorted and holds no duplicate path.
    for (std::size_t i = 1; i < assets.size(); ++i) EXPECT_LT(assets[i - 1].path, assets[i].path);
    const char* required[] = {
        "templates/layout.html",
        "templates/index.html",
        "templates/about.html",
        "templates/login.html",
        "templates/passwords.html",
        "templates/servers.html",
        "templates/partials/recent-actions.html",
        "templates/css/bootstrap.min.css",
        "templates/js/bootstrap.bundle.min.js",
        "templates/css/bootstrap-icons.css",
        "templates/css/fonts/bootstrap-icons.woff",
        "templates/css/fonts/bootstrap-icons.woff2",
        "templates/css/rivo.css",
        "templates/js/rivo_script.js",
        "templates/img/favicon.ico",
        "templates/img/Rivo_logo_white.svg",
        "templates/img/Rivo_API_logo.png",
        "templates/img/Rivo_Dynamite.png",
    };
    for (const char* path : required) {
        SCOPED_TRACE(path);
        const Asset* a = findAsset(path);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->path, path);
        EXPECT_FALSE(a->bytes.empty());
    }
    using namespace std::string_view_literals;
    // Every near miss must fail: the empty path, the bare directory with and without a slash,
    // dot-dot and percent-encoded dot-dot, a double slash, a leading or trailing slash, different
    // case, and a NUL followed by more text. The sv suffix keeps the bytes after the NUL, which a
    // plain char pointer would cut off, so lookup must compare the full length.
    const std::string_view absent[] = {""sv,
                                       "templates"sv,
                                       "templates/",
                                       "templates/css/../css/rivo.css",
                                       "templates//css/rivo.css",
                                       "templates/css/%2e%2e/css/rivo.css",
                                       "/templates/css/rivo.css",
                                       "templates/css/rivo.css/",
                                       "templates/css/RIVO.css",
                                       "templates/css/rivo.css\0x"sv};
    for (std::string_view path : absent) {
        SCOPED_TRACE(std::string(path));
        EXPECT_EQ(findAsset(path), nullptr);
    }
}

TEST(Assets, ScriptProvidesThePageFunctions) {
    std::string script(findAsset("templates/js/rivo_script.js")->bytes);
    // Each entry is searched for after "function ", so the name and its first parameters must
    // appear exactly as written.
    const char* functions[] = {"CopyToClipboard(text)",
                               "PasteFromClipboard(id)",
                               "TableExportToHTML(tableId, filename",
                               "openDetails(fragment)",
                               "scrollToSection(id)",
                               "confirmBackup()",
                               "confirmRestore()",
                               "confirmManualBackupPurge()",
                               "confirmFullBackupPurge()",
                               "confirmSoftTriggerMigrate(rewrite, ok, foreign)"};
    for (const char* f : functions) {
        SCOPED_TRACE(f);
        EXPECT_NE(script.find(std::string("function ") + f), std::string::npos);
    }
    const char* texts[] = {"Paste is not supported in this browser. Please use Ctrl+V.",
                           "Create a new database backup?",
                           "Please select a backup file to restore from.",
                           "Restore database from selected backup? This will replace the current database.",
                           "Delete all Manual backups? Installation backups will be kept. This cannot be undone.",
                           "Export Complete"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        EXPECT_NE(script.find(t), std::string::npos);
    }
}

TEST(Validation, NoSpaces) {
    struct Case {
        const char* value;
        const char* want;
    };
    // A space gets its own message. Any other character outside letters, digits, underscore and
    // hyphen, non-ASCII bytes included, gets the general one. The label passed in begins each
    // message, and an empty result means the value passed, as the empty value does.
    const Case cases[] = {
        {"a b", "Name cannot contain spaces"},
        {"a#b", "Name can only contain letters, numbers, underscores, and hyphens"},
        {"../x", "Name can only contain letters, numbers, underscores, and hyphens"},
        {"caf\xc3\xa9", "Name can only contain letters, numbers, underscores, and hyphens"},
        {"Arm_2-b", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(validateNoSpaces(c.value, "Name"), c.want);
    }
}

TEST(Validation, ErrorRedirects) {
    struct Case {
        const char* page;
        const char* context;
        const char* message;
        const char* location;
    };
    // The redirect goes to /<page>.html?<context>&error=<message>. The message is percent-encoded
    // (a space becomes %20 and & becomes %26), while the context is kept as given. An empty page
    // or status redirects to / instead.
    const Case cases[] = {
        {"timers", "new", "Broken", "/timers.html?new&error=Broken"},
        {"schedule", "edit&name=s1", "Bad cron & more", "/schedule.html?edit&name=s1&error=Bad%20cron%20%26%20more"},
        {"user-roster", "new", "x", "/user-roster.html?new&error=x"},
        {"", "new", "x", "/"},
        {"status", "new", "x", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        WebResponse r;
        handleValidationError(r, c.message, c.context, c.page);
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.header("Location"), c.location);
    }
}

}  // namespace
}  // namespace rivo::web
