/*
 * Tests the profile store behind save_profile, list_profiles and delete_profile, run through
 * Harness in a scratch workspace, along with profile_file_stem, which maps a name to a file stem.
 * A save parses the profile text and copies the template image to profiles/<stem>.png, or to a
 * numbered variant when another name holds that stem. It then rewrites profiles/index.json with
 * the entry last, using the store's own name and templatePath. Save and delete answer the new
 * index text; list answers it compactly. The tests pin formatting, no writes on refusal, kept
 * foreign elements, bounded error quotes and file name length.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "core/json_writer.hpp"
#include "core/platform.hpp"
#include "core/json_text.hpp"
#include "shell/store/profiles.hpp"
#include "shell/commands/command_harness.hpp"
#include "media/media_support.hpp"
#include "support/test_support.hpp"

namespace vls {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using store::profile_file_stem;
using test::Harness;
using test::ScratchDir;
using test::show;

// Letters and numbers of any script are kept, as are '-' and '_'. Each other scalar, or each
// ill-formed byte, becomes one underscore. Underscores at either end are then trimmed, and an
// empty result becomes profile. So " my-profile! " first becomes "_my-profile__" and then
// "my-profile".
TEST(ProfileFileStem, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"Apex 1080p", "Apex_1080p"},
        {" my-profile!", "my-profile"},
        {" my-profile! ", "my-profile"},
        {"Caf\xc3\xa9 \xc3\x9cn\xc3\xaf", "Caf\xc3\xa9_\xc3\x9cn\xc3\xaf"},      // diacritics stay
        {"\xd0\x98\xd0\xb3\xd1\x80\xd0\xbe\xd0\xba", "\xd0\x98\xd0\xb3\xd1\x80\xd0\xbe\xd0\xba"},  // Cyrillic
        {"\xe7\x8e\xa9\xe5\xae\xb6", "\xe7\x8e\xa9\xe5\xae\xb6"},                  // CJK
        {"\xd9\x84\xd8\xa7\xd8\xb9\xd8\xa8", "\xd9\x84\xd8\xa7\xd8\xb9\xd8\xa8"},  // Arabic
        {"x\xc2\xb2", "x\xc2\xb2"},                                              // superscript two (No)
        {"\xc2\xbd", "\xc2\xbd"},                                                // one half (No)
        {"\xe2\x85\xab", "\xe2\x85\xab"},                                        // roman twelve (Nl)
        {"\xd9\xa3", "\xd9\xa3"},                                                // Arabic-Indic three (Nd)
        {"a.b", "a_b"},
        {"-x-", "-x-"},
        {"a__b", "a__b"},
        {"a  b", "a__b"},            // nothing is merged
        {"_a_", "a"},
        {"___", "profile"},
        {"", "profile"},
        {"\xf0\x9f\x98\x80\xf0\x9f\x8e\xae", "profile"},    // emoji only
        {"a\xf0\x9f\x98\x80" "b", "a_b"},                  // one scalar, one underscore
        {"e\xcc\x81", "e"},                                  // a combining mark is not alphanumeric
        {"a/b\\c", "a_b_c"},                                 // no separator survives
        {"..", "profile"},
        {"a\xff" "b", "a_b"},                                // ill-formed byte
    };
    // The name is quoted in the failure message so that leading and trailing spaces stay visible.
    for (const auto& [name, stem] : cases) EXPECT_EQ(profile_file_stem(name), stem) << '"' << name << '"';
}

// A workspace with a template image to save from.
struct Workspace {
    // root() is passed as each command's dir, so the store writes under its profiles subfolder.
    ScratchDir dir{"vls-profiles"};
    Harness h;

    std::string root() const { return dir.path().string(); }
    std::string profiles() const { return dir.file("profiles"); }
    std::string index() const { return dir.file("profiles") + "/index.json"; }
    // Where the image copy for a given stem is expected.
    std::string png(const std::string& stem) const { return profiles() + "/" + stem + ".png"; }
    // Template sources are written in the workspace root, outside profiles, so they never collide
    // with the copies.
    std::string make_template(const std::string& name, const std::string& bytes) const {
        test::write_file(dir.file(name), bytes);
        return dir.file(name);
    }

    // The profile is sent as text inside the arguments, so the store does its own parsing and
    // refusing.
    std::string save(const std::string& name, const std::string& profile_json, const std::string& src) {
        return show(h.call("save_profile", {{"dir", root()}, {"name", name}, {"json", profile_json}, {"templateSrc", src}}));
    }
    std::string list() { return show(h.call("list_profiles", {{"dir", root()}})); }
    std::string remove(const std::string& name) { return show(h.call("delete_profile", {{"dir", root()}, {"name", name}})); }
};

// Settings as the interface sends them; the index stores these keys sorted, not in this order.
const char* const kSettings =
    R"({"roi":{"x":10,"y":20,"w":300,"h":40},"threshold":0.4,"scanFps":4,"binarize":true,"edge":false,"fingerprint":true})";

TEST(Profiles, TwoSavesInAFreshWorkspace) {
    Workspace w;
    const std::string src = w.make_template("_template.png", "PNGDATA");
    const std::string first = w.save("Apex 1080p", kSettings, src);
    const std::string second = w.save("Warzone", R"({"threshold":0.55,"scanFps":2.5})", src);

    // Two-space indentation, keys sorted, no trailing newline; the Warzone entry holds only its
    // own keys plus name and templatePath.
    const std::string expected =
        "[\n"
        "  {\n"
        "    \"binarize\": true,\n"
        "    \"edge\": false,\n"
        "    \"fingerprint\": true,\n"
        "    \"name\": \"Apex 1080p\",\n"
        "    \"roi\": {\n"
        "      \"h\": 40,\n"
        "      \"w\": 300,\n"
        "      \"x\": 10,\n"
        "      \"y\": 20\n"
        "    },\n"
        "    \"scanFps\": 4,\n"
        "    \"templatePath\": " + json_quote(w.png("Apex_1080p")) + ",\n"
        "    \"threshold\": 0.4\n"
        "  },\n"
        "  {\n"
        "    \"name\": \"Warzone\",\n"
        "    \"scanFps\": 2.5,\n"
        "    \"templatePath\": " + json_quote(w.png("Warzone")) + ",\n"
        "    \"threshold\": 0.55\n"
        "  }\n"
        "]";
    EXPECT_EQ(test::read_file(w.index()), expected);
    // A save answers with the whole new index text, quoted.
    EXPECT_EQ(second, "ok " + json_quote(expected));
    EXPECT_EQ(test::read_file(w.png("Apex_1080p")), "PNGDATA");
    EXPECT_EQ(test::read_file(w.png("Warzone")), "PNGDATA");
    ASSERT_EQ(first.substr(0, 3), "ok ");

    // list answers the same entries in compact form.
    const std::string compact =
        R"([{"binarize":true,"edge":false,"fingerprint":true,"name":"Apex 1080p","roi":{"h":40,"w":300,"x":10,"y":20},"scanFps":4,"templatePath":)" +
        json_quote(w.png("Apex_1080p")) + R"(,"threshold":0.4},{"name":"Warzone","scanFps":2.5,"templatePath":)" +
        json_quote(w.png("Warzone")) + R"(,"threshold":0.55}])";
    EXPECT_EQ(w.list(), "ok " + json_quote(compact));
    // No temporary files are left beside the index.
    EXPECT_EQ(test::folder_names(w.profiles()),
              (std::vector<std::string>{"Apex_1080p.png", "Warzone.png", "index.json"}));
}

// Each element's name as JSON text, or the whole element's dump when it has no name, so foreign
// elements can still be compared in order.
std::vector<std::string> names_in(const std::string& index_text) {
    std::vector<std::string> names;
    for (const auto& e : json::parse(index_text)) names.push_back(e.is_object() && e.contains("name") ? e["name"].dump() : e.dump());
    return names;
}

TEST(Profiles, SavingAgainReplacesTheEntryAndMovesItLast) {
    Workspace w;
    const std::string a = w.make_template("a.png", "A1");
    const std::string b = w.make_template("b.png", "B");
    ASSERT_EQ(w.save("One", "{}", a).substr(0, 2), "ok");
    ASSERT_EQ(w.save("Two", "{}", b).substr(0, 2), "ok");
    // The source changes before the resave, so the copy must be rewritten rather than kept.
    test::write_file(a, "A2");
    ASSERT_EQ(w.save("One", R"({"threshold":0.7})", a).substr(0, 2), "ok");
    const std::string index = test::read_file(w.index());
    // The resaved One replaces its old entry and moves after Two.
    EXPECT_EQ(names_in(index), (std::vector<std::string>{"\"Two\"", "\"One\""}));
    EXPECT_EQ(json::parse(index)[1]["threshold"], 0.7);
    EXPECT_EQ(test::read_file(w.png("One")), "A2");
}

TEST(Profiles, NamesAreComparedExactly) {
    Workspace w;
    const std::string src = w.make_template("t.png", "T");
    ASSERT_EQ(w.save("Apex", "{}", src).substr(0, 2), "ok");
    ASSERT_EQ(w.save("apex", "{}", src).substr(0, 2), "ok");
    ASSERT_EQ(w.save("Apex ", "{}", src).substr(0, 2), "ok");
    // Case and a trailing space make three distinct names, although "Apex " and "Apex" share the
    // stem Apex.
    EXPECT_EQ(names_in(test::read_file(w.index())), (std::vector<std::string>{"\"Apex\"", "\"apex\"", "\"Apex \""}));
    EXPECT_TRUE(fs::exists(w.png("Apex")));
    EXPECT_TRUE(fs::exists(w.png("apex")));
}

TEST(Profiles, ForeignElementsSurviveSavesAndDeletes) {
    Workspace w;
    fs::create_directories(w.profiles());
    // Elements that are not profile entries: non-objects, an object with no name, a non-string
    // name, a nested array, and a Gone entry whose templatePath is not a string.
    const std::string foreign =
        R"([1,"text",null,{"noName":true},{"name":5,"templatePath":"x"},[{"name":"Gone"}],{"name":"Gone","templatePath":7}])";
    test::write_file(w.index(), foreign);
    const std::string src = w.make_template("t.png", "T");
    ASSERT_EQ(w.save("New", "{}", src).substr(0, 2), "ok");
    ASSERT_EQ(w.remove("New").substr(0, 2), "ok");
    // The entry named Gone has no string templatePath: it is removed, and no file with it.
    ASSERT_EQ(w.remove("Gone").substr(0, 2), "ok");
    // The nested array that mentions Gone is left as it is; every other foreign element keeps its
    // place, and the index is pretty-printed again.
    EXPECT_EQ(test::read_file(w.index()),
              write_json_pretty(json::parse(R"([1,"text",null,{"noName":true},{"name":5,"templatePath":"x"},[{"name":"Gone"}]])")));
}

TEST(Profiles, JsonNullOrOwnNameAndPathAreReplaced) {
    Workspace w;
    const std::string src = w.make_template("t.png", "T");
    // The text null is accepted as a profile with no settings.
    ASSERT_EQ(w.save("Plain", "null", src).substr(0, 2), "ok");
    ASSERT_EQ(w.save("Sneaky", R"({"name":"Other","templatePath":"/etc/passwd","zeta":[1,{"b":2,"a":1}]})", src).substr(0, 2), "ok");
    const json index = json::parse(test::read_file(w.index()));
    EXPECT_EQ(index[0], (json{{"name", "Plain"}, {"templatePath", w.png("Plain")}}));
    // The text's own name and templatePath are overwritten; other keys are kept, and nested
    // objects come out with sorted keys.
    EXPECT_EQ(index[1], (json{{"name", "Sneaky"}, {"templatePath", w.png("Sneaky")}, {"zeta", json::parse(R"([1,{"a":1,"b":2}])")}}));
}

// A refused text writes nothing: the profile of that name keeps its image
// as well as its entry, and a new name gets no copy.
TEST(Profiles, RefusedJsonWritesNeitherTheCopyNorTheIndex) {
    struct Case {
        const char* json;
        // The checks for these rows must pass both for a name that exists and for a new one.
        const char* message_start;  // nullptr: exactly the refusal of a non-object
    };
    const Case cases[] = {
        {"[1,2]", nullptr}, {"\"text\"", nullptr}, {"5", nullptr}, {"true", nullptr},
        {"{\"roi\":", "syntax error"}, {"", "syntax error"}, {"{} {}", "syntax error"},
    };
    for (const auto& c : cases) {
        Workspace w;
        const std::string src = w.make_template("t.png", "T");
        const std::string other = w.make_template("other.png", "OTHER IMAGE");
        ASSERT_EQ(w.save("Keep", "{}", src).substr(0, 2), "ok");
        const std::string before = test::read_file(w.index());
        // A refused resave of Keep from a different image leaves Keep's copy as "T".
        EXPECT_EQ(w.save("Keep", c.json, other).substr(0, 4), "err ") << c.json;
        EXPECT_EQ(test::read_file(w.png("Keep")), "T") << c.json;
        const std::string answer = w.save("Bad", c.json, src);
        ASSERT_EQ(answer.substr(0, 4), "err ") << c.json;
        const std::string text = json::parse(answer.substr(4)).get<std::string>();
        if (c.message_start) {
            EXPECT_EQ(text.rfind(c.message_start, 0), 0u) << text;
            EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "profile json must be an object or null") << c.json;
        }
        // The index must stay byte-for-byte unchanged.
        EXPECT_EQ(test::read_file(w.index()), before) << c.json;
        EXPECT_FALSE(fs::exists(w.png("Bad"))) << c.json;
    }
}

// A profile text that the reader refuses in or just after a long token is
// answered with a bounded quote of it, and nothing is written.
TEST(Profiles, ALongRefusedJsonIsAnsweredWithABoundedQuote) {
    // mark is appended where the store cuts a quoted token short.
    const std::string mark = "\xe2\x80\xa6";
    const std::string letters(100'000, 'A');
    const std::string digits(100'000, '9');
    // The opening quote plus 199 letters is 200 bytes, the same length that the number cases keep
    // (200 digits, or "1e" plus 198).
    const std::string kept_letters = "\"" + letters.substr(0, 199);
    struct Case {
        std::string what;
        std::string json;
        std::string message;
    };
    // Columns count bytes: in the first case `{"a":"` takes columns 1 to 6 and the letters end at
    // 100006, so the closing quote is at 100007, the comma at 100008 and k at 100009.
    const std::vector<Case> cases = {
        {"a literal where a key belongs", R"({"a":")" + letters + R"(",k})",
         "syntax error while parsing object key - invalid literal; last read: '" + kept_letters + mark +
             "'; expected string literal at line 1 column 100009"},
        {"junk after the object", R"({"a":")" + letters + R"("} k)",
         "syntax error while parsing value - invalid literal; last read: '" + kept_letters + mark +
             "'; expected end of input at line 1 column 100010"},
        {"junk before a later string that breaks off", R"({"a":")" + letters + R"("k,"z":")" + std::string(300, 'y'),
         "syntax error while parsing object - invalid literal; last read: '" + kept_letters + mark +
             "'; expected '}' at line 1 column 100008"},
        {"an integer too large", R"({"a":)" + digits + "}",
         "number overflow parsing '" + digits.substr(0, 200) + mark + "' at line 1 column 100005"},
        {"an exponent too large", R"({"a":1e)" + digits + "}",
         "number overflow parsing '1e" + digits.substr(0, 198) + mark + "' at line 1 column 100007"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Workspace w;
        const std::string src = w.make_template("t.png", "T");
        ASSERT_EQ(w.save("Keep", "{}", src).substr(0, 2), "ok");
        const std::string before = test::read_file(w.index());
        const std::string answer = w.save("Long", c.json, src);
        EXPECT_EQ(answer, "err " + json(c.message).dump());
        // However long the input, the answer stays under 400 bytes.
        EXPECT_LT(answer.size(), 400u);
        EXPECT_EQ(test::read_file(w.index()), before);
        EXPECT_FALSE(fs::exists(w.png("Long")));
    }
}

TEST(Profiles, DeepJsonIsRefused) {
    Workspace w;
    const std::string src = w.make_template("t.png", "T");
    std::string deep = "{\"a\":";
    for (int i = 0; i < 127; ++i) deep += "[";
    for (int i = 0; i < 127; ++i) deep += "]";
    deep += "}";
    // The object and 127 arrays are 128 levels; the last bracket is byte 132.
    EXPECT_EQ(w.save("Deep", deep, src), "err \"recursion limit exceeded at line 1 column 132\"");
    // Nothing was saved before, so the refusal leaves no index behind.
    EXPECT_FALSE(fs::exists(w.index()));
}

TEST(Profiles, MissingTemplateSourceFailsBeforeTheIndex) {
    Workspace w;
    const std::string src = w.make_template("t.png", "T");
    ASSERT_EQ(w.save("Keep", "{}", src).substr(0, 2), "ok");
    const std::string before = test::read_file(w.index());
    EXPECT_EQ(w.save("X", "{}", w.dir.file("missing.png")),
              "err " + json_quote("copy template: " + platform::os_error_text(ENOENT)));
    // A folder as the source is refused with EISDIR rather than copied.
    EXPECT_EQ(w.save("X", "{}", w.root()), "err " + json_quote("copy template: " + platform::os_error_text(EISDIR)));
    // The copy fails before the index is touched, so no entry for X appears.
    EXPECT_EQ(test::read_file(w.index()), before);
    EXPECT_FALSE(fs::exists(w.png("X")));
}

TEST(Profiles, ProfilesFolderThatCannotBeCreated) {
    Workspace w;
    test::write_file(w.dir.file("file"), "x");
    Harness& h = w.h;
    const std::string src = w.make_template("t.png", "T");
    // dir names a plain file, so creating profiles under it fails with ENOTDIR. This answer has no
    // "copy template" prefix.
    EXPECT_EQ(show(h.call("save_profile", {{"dir", w.dir.file("file")}, {"name", "A"}, {"json", "{}"}, {"templateSrc", src}})),
              "err " + json_quote(platform::os_error_text(ENOTDIR)));
}

TEST(Profiles, ResavingFromItsOwnCopyKeepsTheImage) {
    Workspace w;
    const std::string src = w.make_template("t.png", "IMAGE-BYTES");
    ASSERT_EQ(w.save("Apex", "{}", src).substr(0, 2), "ok");
    // Applying a profile makes its copy the current template; saving it again
    // copies the file onto itself.
    ASSERT_EQ(w.save("Apex", R"({"threshold":0.5})", w.png("Apex")).substr(0, 2), "ok");
    // Copying a file onto itself must not truncate it.
    EXPECT_EQ(test::read_file(w.png("Apex")), "IMAGE-BYTES");
}

// A name whose copy is as long as a file name may be: the temporary beside
// it is kept within the limit too, and saving it again replaces it.
TEST(Profiles, TheLongestCopyNameIsWrittenAndReplaced) {
    Workspace w;
    // 251 letters plus ".png" is 255 bytes.
    const std::string name(251, 'a');
    ASSERT_EQ(w.save(name, "{}", w.make_template("1.png", "ONE")).substr(0, 2), "ok");
    ASSERT_EQ(w.save(name, "{}", w.make_template("2.png", "TWO")).substr(0, 2), "ok");
    EXPECT_EQ(test::read_file(w.png(name)), "TWO");
    // Only the copy and the index remain, so no temporary file is left.
    EXPECT_EQ(test::folder_names(w.profiles()), (std::vector<std::string>{name + ".png", "index.json"}));
}

// Names longer than a file name may be, alone or sharing a long stem with
// another, each get a copy of their own within the system's limit, which
// starts with as much of the stem as fits; a copy name that fits stays as
// it is.
TEST(Profiles, EveryLegalNameGetsACopyNameWithinTheLimit) {
    // 126 two-byte sequences, 252 bytes.
    std::string e_acute;
    for (int i = 0; i < 126; ++i) e_acute += "\xc3\xa9";
    struct Case {
        const char* what;
        std::vector<std::string> names;  // saved in this order, each with its own image
    };
    const std::vector<Case> cases = {
        {"252 letters", {std::string(252, 'a')}},
        {"126 two-byte letters", {e_acute}},
        {"255 letters", {std::string(255, 'b')}},
        {"longer than any file name", {std::string(1000, 'c')}},
        {"two names sharing a 250-byte stem", {std::string(250, 'd') + "!", std::string(250, 'd') + "?"}},
        {"two long names that differ only at their end", {std::string(400, 'e') + "1", std::string(400, 'e') + "2"}},
        {"a short name and its collision", {"a.b", "a b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Workspace w;
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            const std::string src = w.make_template("src" + std::to_string(i) + ".png", "image " + std::to_string(i));
            ASSERT_EQ(w.save(c.names[i], "{}", src).substr(0, 2), "ok") << i;
        }
        const json index = json::parse(test::read_file(w.index()));
        ASSERT_EQ(index.size(), c.names.size());
        std::set<std::string> paths;
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            const std::string path = index[i]["templatePath"];
            const std::string file = fs::path(path).filename().string();
            const std::string stem = profile_file_stem(c.names[i]);
            paths.insert(path);
            EXPECT_EQ(fs::path(path).parent_path().string(), w.profiles());
            // 255 bytes is the limit every copy name is held to.
            EXPECT_LE(file.size(), 255u) << file;
            EXPECT_TRUE(file.ends_with(".png")) << file;
            // A copy name that had to be shortened still begins with the first 200 bytes of its
            // stem.
            EXPECT_TRUE(file.starts_with(stem.substr(0, 200))) << file;
            // The plain copy name is stem.png for the first name and stem.N.png, with N = i + 1,
            // for later ones; for example, the second of "a.b" and "a b" gets a_b.2.png. It is
            // required only when it fits in 255 bytes.
            const std::string own = i == 0 ? stem + ".png" : stem + "." + std::to_string(i + 1) + ".png";
            if (own.size() <= 255) {
                EXPECT_EQ(file, own);
            }
            EXPECT_EQ(test::read_file(path), "image " + std::to_string(i));
        }
        // Shortened names must still not collide with each other.
        EXPECT_EQ(paths.size(), c.names.size()) << "every name has a copy of its own";
        // Deleting each removes its own copy and leaves only the index.
        for (const std::string& name : c.names) ASSERT_EQ(w.remove(name).substr(0, 2), "ok");
        // After every delete, only index.json is left.
        EXPECT_EQ(test::folder_names(w.profiles()), std::vector<std::string>{"index.json"});
    }
}

TEST(Profiles, NamesSharingAStemKeepTheirOwnImages) {
    Workspace w;
    const std::string one = w.make_template("1.png", "ONE");
    const std::string two = w.make_template("2.png", "TWO");
    const std::string three = w.make_template("3.png", "THREE");
    ASSERT_EQ(w.save("a.b", "{}", one).substr(0, 2), "ok");
    ASSERT_EQ(w.save("a b", "{}", two).substr(0, 2), "ok");
    ASSERT_EQ(w.save("a!b", "{}", three).substr(0, 2), "ok");
    const json index = json::parse(test::read_file(w.index()));
    EXPECT_EQ(index[0]["templatePath"], w.png("a_b"));
    // Numbers follow save order: the second holder of a_b gets .2 and the third gets .3.
    EXPECT_EQ(index[1]["templatePath"], w.png("a_b.2"));
    EXPECT_EQ(index[2]["templatePath"], w.png("a_b.3"));
    EXPECT_EQ(test::read_file(w.png("a_b")), "ONE");
    EXPECT_EQ(test::read_file(w.png("a_b.2")), "TWO");
    EXPECT_EQ(test::read_file(w.png("a_b.3")), "THREE");
    // Saving one of them again keeps it away from the others' files.
    test::write_file(two, "TWO-AGAIN");
    // The resave of "a b" keeps its own a_b.2 copy and touches neither neighbour.
    ASSERT_EQ(w.save("a b", "{}", two).substr(0, 2), "ok");
    EXPECT_EQ(test::read_file(w.png("a_b")), "ONE");
    EXPECT_EQ(test::read_file(w.png("a_b.2")), "TWO-AGAIN");
    EXPECT_EQ(test::read_file(w.png("a_b.3")), "THREE");
}

TEST(Profiles, ACollidingNameNeverTakesTheStemOfAnotherName) {
    // "" and "profile" share the stem "profile"; the second must not take
    // "profile-2", which is the name "profile-2"'s own stem, in either order.
    const std::vector<std::vector<std::string>> orders = {
        {"", "profile", "profile-2"}, {"profile-2", "", "profile"}, {"profile", "profile-2", ""}};
    for (const auto& order : orders) {
        Workspace w;
        for (const std::string& name : order) {
            const std::string src = w.make_template("src.png", "image of '" + name + "'");
            ASSERT_EQ(w.save(name, "{}", src).substr(0, 2), "ok") << name;
        }
        const json index = json::parse(test::read_file(w.index()));
        ASSERT_EQ(index.size(), 3u);
        std::set<std::string> paths;
        for (const json& entry : index) {
            const std::string name = entry["name"], path = entry["templatePath"];
            paths.insert(path);
            EXPECT_EQ(test::read_file(path), "image of '" + name + "'") << "order " << order[0] << ": " << name;
            // Whatever the save order, profile-2 keeps its plain stem file.
            if (name == "profile-2") {
                EXPECT_EQ(path, w.png("profile-2")) << "order " << order[0];
            }
        }
        EXPECT_EQ(paths.size(), 3u) << "every profile has a file of its own";
    }
}

TEST(Profiles, ResaveAfterTheStemWasFreedLeavesNoOrphan) {
    Workspace w;
    const std::string one = w.make_template("1.png", "ONE");
    const std::string two = w.make_template("2.png", "TWO");
    ASSERT_EQ(w.save("a.b", "{}", one).substr(0, 2), "ok");
    ASSERT_EQ(w.save("a b", "{}", two).substr(0, 2), "ok");
    ASSERT_EQ(w.remove("a.b").substr(0, 2), "ok");
    // a_b.png is free again, so the resave moves the copy there and removes a_b.2.png, leaving no
    // orphan.
    ASSERT_EQ(w.save("a b", "{}", two).substr(0, 2), "ok");
    EXPECT_EQ(json::parse(test::read_file(w.index()))[0]["templatePath"], w.png("a_b"));
    EXPECT_EQ(test::folder_names(w.profiles()), (std::vector<std::string>{"a_b.png", "index.json"}));
    EXPECT_EQ(test::read_file(w.png("a_b")), "TWO");
}

// A copy is deleted only when no remaining entry still names it.
TEST(Profiles, DeleteSparesAFileAnotherEntryStillNames) {
    Workspace w;
    fs::create_directories(w.profiles());
    test::write_file(w.png("shared"), "S");
    test::write_file(w.png("own"), "O");
    const json index = json::array({
        {{"name", "A"}, {"templatePath", w.png("shared")}},
        {{"name", "B"}, {"templatePath", w.png("shared")}},
        {{"name", "C"}, {"templatePath", w.png("own")}},
    });
    test::write_file(w.index(), index.dump());
    ASSERT_EQ(w.remove("A").substr(0, 2), "ok");
    EXPECT_TRUE(fs::exists(w.png("shared")));
    ASSERT_EQ(w.remove("C").substr(0, 2), "ok");
    EXPECT_FALSE(fs::exists(w.png("own")));
    ASSERT_EQ(w.remove("B").substr(0, 2), "ok");
    EXPECT_FALSE(fs::exists(w.png("shared")));
    // An empty index is written as "[]".
    EXPECT_EQ(test::read_file(w.index()), "[]");
}

// Delete removes only .png files directly inside profiles; a file outside it, a non-png file, a
// file in a subfolder and a path that climbs out with .. are all kept.
TEST(Profiles, DeleteRemovesOnlyCopiesInTheProfilesFolder) {
    Workspace w;
    fs::create_directories(w.profiles());
    fs::create_directories(w.profiles() + "/sub");
    const std::string outside = w.make_template("_template.png", "KEEP");
    const std::string not_png = w.profiles() + "/notes.txt";
    const std::string nested = w.profiles() + "/sub/x.png";
    test::write_file(not_png, "KEEP");
    test::write_file(nested, "KEEP");
    test::write_file(w.png("mine"), "GO");
    const json index = json::array({
        {{"name", "A"}, {"templatePath", outside}},
        {{"name", "A"}, {"templatePath", not_png}},
        {{"name", "A"}, {"templatePath", nested}},
        {{"name", "A"}, {"templatePath", w.profiles() + "/../_template.png"}},
        {{"name", "A"}, {"templatePath", w.png("mine")}},
    });
    test::write_file(w.index(), index.dump());
    // All five entries named A are removed by one delete.
    EXPECT_EQ(w.remove("A"), "ok \"[]\"");
    EXPECT_EQ(test::read_file(outside), "KEEP");
    EXPECT_EQ(test::read_file(not_png), "KEEP");
    EXPECT_EQ(test::read_file(nested), "KEEP");
    EXPECT_FALSE(fs::exists(w.png("mine")));
}

TEST(Profiles, UnreadableIndexesListAsEmpty) {
    // 128 levels of nesting, past the limit that DeepJsonIsRefused shows.
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    // Each content is unreadable as an index: missing, not an array, trailing text, an ill-formed
    // byte, a leading byte-order mark, too deep, or empty.
    const std::optional<std::string> contents[] = {
        std::nullopt,  // never saved
        R"({"name":"A"})",
        R"([{"name":"A"}] [])",
        R"([{"name":"A"}] x)",
        "[\"\xff\"]",
        "\xef\xbb\xbf[{\"name\":\"A\"}]",  // a byte-order mark is not JSON whitespace
        deep,
        "",
    };
    for (const auto& content : contents) {
        Workspace w;
        if (content) {
            fs::create_directories(w.profiles());
            test::write_file(w.index(), *content);
        }
        EXPECT_EQ(w.list(), "ok \"[]\"") << (content ? *content : "(none)");
        // list never creates the profiles folder.
        EXPECT_EQ(fs::exists(w.profiles()), content.has_value());
    }
}

TEST(Profiles, ListKeepsWhitespaceTolerantIndexes) {
    Workspace w;
    fs::create_directories(w.profiles());
    test::write_file(w.index(), " \r\n\t[ {\"name\" : \"A\", \"n\": 1.50} ]\n\n");
    // Whitespace around tokens is accepted, 1.50 is written as 1.5, and keys come out sorted.
    EXPECT_EQ(w.list(), "ok " + json_quote(R"([{"n":1.5,"name":"A"}])"));
}

TEST(Profiles, DeleteOfAnAbsentNameRewritesTheSameList) {
    Workspace w;
    const std::string src = w.make_template("t.png", "T");
    ASSERT_EQ(w.save("A", kSettings, src).substr(0, 2), "ok");
    const std::string before = test::read_file(w.index());
    // The index is stored compact, so the delete must write it back pretty-printed even though no
    // entry was removed.
    test::write_file(w.index(), json::parse(before).dump());  // compact on disk
    EXPECT_EQ(w.remove("B"), "ok " + json_quote(before));
    EXPECT_EQ(test::read_file(w.index()), before);
    EXPECT_TRUE(fs::exists(w.png("A")));
}

TEST(Profiles, DeleteWithTheImageAlreadyGone) {
    Workspace w;
    const std::string src = w.make_template("t.png", "T");
    ASSERT_EQ(w.save("A", "{}", src).substr(0, 2), "ok");
    ASSERT_EQ(w.save("B", "{}", src).substr(0, 2), "ok");
    // Deleting A must still succeed after its image has already been removed by hand.
    fs::remove(w.png("A"));
    EXPECT_EQ(w.remove("A"), "ok " + json_quote(write_json_pretty(json::array({{{"name", "B"}, {"templatePath", w.png("B")}}}))));
    EXPECT_TRUE(fs::exists(w.png("B")));
}

TEST(Profiles, DeleteWithoutAProfilesFolderFails) {
    Workspace w;
    // Delete needs an existing profiles folder and does not create one.
    EXPECT_EQ(w.remove("A"), "err " + json_quote(platform::os_error_text(ENOENT)));
    EXPECT_FALSE(fs::exists(w.profiles()));
}

TEST(Profiles, FailedIndexWriteKeepsThePreviousIndex) {
    Workspace w;
    const std::string src = w.make_template("t.png", "T");
    ASSERT_EQ(w.save("A", "{}", src).substr(0, 2), "ok");
    const std::string before = test::read_file(w.index());
    const std::string big = json{{"blob", std::string(8192, 'x')}}.dump();
    {
        // FileSizeLimit caps written files at 4096 bytes, while the new index needs more than
        // 8192, so the index write fails with EFBIG.
        test::FileSizeLimit limit(4096);
        EXPECT_EQ(w.save("B", big, src), "err " + json_quote(platform::os_error_text(EFBIG)));
    }
    EXPECT_EQ(test::read_file(w.index()), before);
    // B.png was copied before the index write failed and remains, while the previous index stays
    // in force and no temporary file is left.
    EXPECT_EQ(test::folder_names(w.profiles()), (std::vector<std::string>{"A.png", "B.png", "index.json"}));
}

}  // namespace
}  // namespace vls
