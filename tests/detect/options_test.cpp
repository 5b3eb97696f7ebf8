/*
 * Tests the reader that turns the `opts` value of a detect_kills call into DetectOpts, and the
 * writer that turns KillEvents into JSON text. Options come either as an object keyed by field
 * name or as an array in field order, and any field left out keeps its default. Values are checked
 * for their kind, with only a few bounds: step at least 1, fps at most 1000, and tanColor as
 * exactly three u8 values. A refusal names the offending value after a prefix that names the
 * command and the key. The writer tests pin the exact text, including null for non-finite numbers.
 */
#include "detect/options.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/args.hpp"
#include "core/number_format.hpp"

namespace vls::detect {
namespace {

using Json = nlohmann::json;

// The options reader as the command uses it: the value under `opts` of the call.
Result<DetectOpts> read_call(const std::string& args_json) {
    // Json::parse throws on malformed text, so every call text in these tests must be well-formed
    // JSON; refusals come only from well-formed values of the wrong kind.
    const Json args = Json::parse(args_json);
    // required looks up "opts" and hands it to read_detect_opts; the tests below show that it adds
    // the command and key prefix to the reader's message and gives its own message when the key is
    // absent.
    return CallArgs("detect_kills", args).required("opts", read_detect_opts);
}

// Floating fields are compared exactly; this holds because each expected default is written as the
// same float or double constant the reader stores.
void expect_defaults(const DetectOpts& o) {
    EXPECT_EQ(o.fps, 3.0);
    EXPECT_EQ(o.threshold, 0.55f);
    EXPECT_EQ(o.step, 2u);
    EXPECT_EQ(o.maskMode, "auto");
    EXPECT_FALSE(o.color);
    EXPECT_EQ(o.colorTol, 70.0f);
    EXPECT_FALSE(o.tanColor.has_value());
    EXPECT_TRUE(o.track);
    EXPECT_EQ(o.endGap, 1.0);
    EXPECT_EQ(o.assocDx, 24.0);
    EXPECT_EQ(o.slideDown, 70.0);
    EXPECT_FALSE(o.binarize);
    EXPECT_FALSE(o.edge);
    EXPECT_TRUE(o.fingerprint);
}

// "[]" has no positional elements, so every field keeps its default. Keys match exactly: "Fps" and
// "step " are unknown and ignored, so even the string "x" under "step " goes unchecked.
TEST(DetectOptsReading, EmptyFormsAndUnknownKeysGiveDefaults) {
    for (const char* opts : {"{}", "[]", R"({"Fps": 9, "unknown": [1, 2], "step ": "x"})"}) {
        SCOPED_TRACE(opts);
        const auto read = read_call(std::string(R"({"opts": )") + opts + "}");
        ASSERT_TRUE(read.ok()) << read.message();
        expect_defaults(*read);
    }
}

// Only position 0 (fps) is set. Resetting fps to its default on a copy lets expect_defaults check
// the other thirteen fields in one call.
TEST(DetectOptsReading, ShortArraySetsLeadingFieldsOnly) {
    const auto read = read_call(R"({"opts": [4]})");
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(read->fps, 4.0);
    DetectOpts rest = *read;
    rest.fps = 3.0;
    expect_defaults(rest);
}

// The bound is inclusive and there is no lower bound: 0 and 1000 pass, while 1000.5 and 1001 are
// refused in the table below.
TEST(DetectOptsReading, FrameRatesUpToTheBoundAreTaken) {
    for (const double fps : {0.0, 0.5, 240.0, 1000.0}) {
        const auto read = read_call(R"({"opts": {"fps": )" + format_number(fps) + "}}");
        ASSERT_TRUE(read.ok()) << read.message();
        EXPECT_EQ(read->fps, fps);
    }
}

// Every field set away from its default, once by key and once by position.
TEST(DetectOptsReading, ObjectAndArrayFormsFillEveryField) {
    const std::string object = R"({"opts": {"fps": 2.5, "threshold": 0.6123, "step": 3, "maskMode": "dark",
        "color": true, "colorTol": 12.5, "tanColor": [255, 200, 0], "track": false, "endGap": 2,
        "assocDx": 30.5, "slideDown": 5, "binarize": true, "edge": true, "fingerprint": false}})";
    // The same fourteen values by position: tanColor sits at index 6 as a nested three-element
    // array, and booleans and numbers keep the object's order.
    const std::string array = R"({"opts": [2.5, 0.6123, 3, "dark", true, 12.5, [255, 200, 0], false, 2,
        30.5, 5, true, true, false]})";
    for (const auto& text : {object, array}) {
        const auto read = read_call(text);
        ASSERT_TRUE(read.ok()) << read.message();
        const DetectOpts& o = *read;
        EXPECT_EQ(o.fps, 2.5);
        // 0.6123 has no exact binary form; the double read from the text narrows to the nearest
        // float, which equals the literal 0.6123f.
        EXPECT_EQ(o.threshold, 0.6123f);
        EXPECT_EQ(o.step, 3u);
        EXPECT_EQ(o.maskMode, "dark");
        EXPECT_TRUE(o.color);
        EXPECT_EQ(o.colorTol, 12.5f);
        ASSERT_TRUE(o.tanColor.has_value());
        EXPECT_EQ(*o.tanColor, (Rgb{255, 200, 0}));
        EXPECT_FALSE(o.track);
        EXPECT_EQ(o.endGap, 2.0);
        EXPECT_EQ(o.assocDx, 30.5);
        EXPECT_EQ(o.slideDown, 5.0);
        EXPECT_TRUE(o.binarize);
        EXPECT_TRUE(o.edge);
        EXPECT_FALSE(o.fingerprint);
    }
}

TEST(DetectOptsReading, ValuesPassUnchecked) {
    // Only kinds are checked; odd values are the scan's business.
    const auto read = read_call(R"({"opts": {"fps": -1, "threshold": 7, "maskMode": "", "colorTol": -3,
        "endGap": 0, "step": 18446744073709551615}})");
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(read->fps, -1.0);
    EXPECT_EQ(read->threshold, 7.0f);
    EXPECT_EQ(read->maskMode, "");
    EXPECT_EQ(read->colorTol, -3.0f);
    EXPECT_EQ(read->endGap, 0.0);
    // 18446744073709551615 is 2^64 - 1, so step takes the full unsigned 64-bit range without
    // wrapping.
    EXPECT_EQ(read->step, std::numeric_limits<std::uint64_t>::max());
}

TEST(DetectOptsReading, SinglePrecisionFieldsRoundToNearestFloat) {
    const auto read = read_call(R"({"opts": {"threshold": 0.1, "colorTol": 16777217}})");
    ASSERT_TRUE(read.ok()) << read.message();
    // The text 0.1 is read as a double and then narrowed; the test pins that the result equals the
    // float literal 0.1f.
    EXPECT_EQ(read->threshold, 0.1f);
    // 16777217 is 2^24 + 1, the first integer a float cannot hold. It lies halfway between two
    // floats and rounds to the even one, 16777216.
    EXPECT_EQ(read->colorTol, 16777216.0f);
}

TEST(DetectOptsReading, TanColorNullMeansNone) {
    // Null clears tanColor both by key and at array index 6; the array case also sets color to
    // true, so null means "no colour" even when colour matching is on.
    for (const char* text : {R"({"opts": {"tanColor": null}})", R"({"opts": [3, 0.5, 2, "auto", true, 70, null]})"}) {
        const auto read = read_call(text);
        ASSERT_TRUE(read.ok()) << read.message();
        EXPECT_FALSE(read->tanColor.has_value()) << text;
    }
}

// opts is the text placed under "opts"; message is the reader's text that must follow PREFIX.
struct RefusalCase {
    const char* opts;
    const char* message;
};

// The reader's message is prefixed with this text at the call layer; the missing-key text in
// MissingOptsNamesTheKey carries it too.
const std::string PREFIX = "invalid args `opts` for command `detect_kills`: ";

TEST(DetectOptsReading, RefusalsNameTheOffendingValue) {
    // In the messages, whole JSON numbers show as integers in backticks and floating ones in a
    // fixed decimal form ending in ".0" when whole, so 1e2 reads `100.0`. "fps" sorts before
    // "threshold", so the fps bound refusal wins over threshold's bad kind. For tanColor, [1, 300]
    // fails on 300 before its short length is judged, while in [1, 2, 3, "x"] the fourth element
    // is only counted. A whole float such as 2.0 is still refused as a usize.
    const RefusalCase cases[] = {
        // the whole value
        {"null", "invalid type: null, expected struct DetectOpts"},
        {"3", "invalid type: integer `3`, expected struct DetectOpts"},
        {"\"fast\"", "invalid type: string \"fast\", expected struct DetectOpts"},
        {"true", "invalid type: boolean `true`, expected struct DetectOpts"},
        {"[3, 0.55, 2, \"auto\", false, 70, null, true, 1, 24, 70, false, false, true, 0]",
         "invalid length 15, expected fewer elements in array"},
        // elements past the last field are counted, never read
        {"[3, 0.55, 2, \"auto\", false, 70, null, true, 1, 24, 70, false, false, true, \"extra\"]",
         "invalid length 15, expected fewer elements in array"},
        // a bad element is met before the array's length is judged
        {"[3, 0.55, \"two\", \"auto\", false, 70, null, true, 1, 24, 70, false, false, true, 0]",
         "invalid type: string \"two\", expected usize"},
        // of several bad members, the one whose key sorts first is refused
        {R"({"threshold": "x", "fps": "y", "edge": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"threshold": "x", "fps": "y"})", "invalid type: string \"y\", expected f64"},
        // step
        {R"({"step": -1})", "invalid value: integer `-1`, expected usize"},
        {R"({"step": 2.5})", "invalid type: floating point `2.5`, expected usize"},
        {R"({"step": 2.0})", "invalid type: floating point `2.0`, expected usize"},
        {R"({"step": 1e2})", "invalid type: floating point `100.0`, expected usize"},
        {R"({"step": "2"})", "invalid type: string \"2\", expected usize"},
        {R"({"step": null})", "invalid type: null, expected usize"},
        {R"({"step": 0})", "invalid value: integer `0`, expected a step of at least 1"},
        {"[3, 0.55, 0]", "invalid value: integer `0`, expected a step of at least 1"},
        // a frame rate no recording has, which would make the scan endless
        {R"({"fps": 1e9})", "invalid value: floating point `1000000000.0`, expected a frame rate of at most 1000"},
        {R"({"fps": 1001})", "invalid value: integer `1001`, expected a frame rate of at most 1000"},
        {"[1000.5]", "invalid value: floating point `1000.5`, expected a frame rate of at most 1000"},
        {R"({"fps": 1e12, "threshold": "x"})",
         "invalid value: floating point `1000000000000.0`, expected a frame rate of at most 1000"},
        // 64-bit floats
        {R"({"fps": true})", "invalid type: boolean `true`, expected f64"},
        {R"({"fps": null})", "invalid type: null, expected f64"},
        {R"({"endGap": "1"})", "invalid type: string \"1\", expected f64"},
        {R"({"assocDx": [24]})", "invalid type: sequence, expected f64"},
        {R"({"slideDown": {}})", "invalid type: map, expected f64"},
        {"[false]", "invalid type: boolean `false`, expected f64"},
        // 32-bit floats
        {R"({"threshold": "0.5"})", "invalid type: string \"0.5\", expected f32"},
        {R"({"colorTol": null})", "invalid type: null, expected f32"},
        // text
        {R"({"maskMode": 1})", "invalid type: integer `1`, expected a string"},
        {R"({"maskMode": null})", "invalid type: null, expected a string"},
        // booleans
        {R"({"color": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"track": "true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"binarize": null})", "invalid type: null, expected a boolean"},
        {R"({"edge": 0.5})", "invalid type: floating point `0.5`, expected a boolean"},
        {R"({"fingerprint": []})", "invalid type: sequence, expected a boolean"},
        // tanColor
        {R"({"tanColor": [255, 200]})", "invalid length 2, expected an array of length 3"},
        {R"({"tanColor": []})", "invalid length 0, expected an array of length 3"},
        {R"({"tanColor": [255, 200, 300]})", "invalid value: integer `300`, expected u8"},
        {R"({"tanColor": [-1, 200, 3]})", "invalid value: integer `-1`, expected u8"},
        {R"({"tanColor": [1, 2.5, 3]})", "invalid type: floating point `2.5`, expected u8"},
        {R"({"tanColor": [1, 2, 3, 4]})", "invalid length 4, expected fewer elements in array"},
        {R"({"tanColor": [1, 300]})", "invalid value: integer `300`, expected u8"},
        {R"({"tanColor": [1, 2, 3, "x"]})", "invalid length 4, expected fewer elements in array"},
        {R"({"tanColor": [null]})", "invalid type: null, expected u8"},
        {R"({"tanColor": "#ffc800"})", "invalid type: string \"#ffc800\", expected an array of length 3"},
        {R"({"tanColor": {"r": 1}})", "invalid type: map, expected an array of length 3"},
        {R"({"tanColor": 7})", "invalid type: integer `7`, expected an array of length 3"},
    };
    // ASSERT_FALSE returns from the whole test at the first accepted case, so the cases after it
    // are not tried.
    for (const auto& c : cases) {
        const std::string call = std::string(R"({"opts": )") + c.opts + "}";
        const auto read = read_call(call);
        ASSERT_FALSE(read.ok()) << c.opts;
        EXPECT_EQ(read.message(), PREFIX + c.message) << c.opts;
    }
}

TEST(DetectOptsReading, MissingOptsNamesTheKey) {
    // "Opts" differs in case from the required key, so it counts as missing just like an empty
    // object.
    for (const char* call : {"{}", R"({"Opts": {}})"}) {
        const auto read = read_call(call);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.message(), PREFIX + "command detect_kills missing required key opts") << call;
    }
}

TEST(DetectOptsReading, ReaderAloneGivesTheBareMessage) {
    // Called directly, the reader gives its bare message; the command and key prefix comes only
    // from the call layer.
    const auto read = read_detect_opts(Json::parse(R"({"fps": "x"})"));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.message(), "invalid type: string \"x\", expected f64");
}

// Fills the eight fields the writer emits, in the order it writes them; the other fields keep
// KillEvent's defaults.
KillEvent event(double t, double tEnd, float confidence, std::uint32_t hits, double x, double y, double x0, double y0) {
    KillEvent e;
    e.t = t;
    e.tEnd = tEnd;
    e.confidence = confidence;
    e.frameHits = hits;
    e.x = x;
    e.y = y;
    e.x0 = x0;
    e.y0 = y0;
    return e;
}

struct WriteCase {
    std::vector<KillEvent> events;
    std::string json;
};

// The keys come out in a fixed order (t, tEnd, confidence, frameHits, x, y, x0, y0), not sorted.
// Doubles always carry a fractional part (12 is written as 12.0). Confidence is a float written in
// its own shortest form, so 0.7f prints as 0.7 and not as its longer double widening. frameHits
// keeps the full u32 range, and NaN or ±inf in any floating field becomes null.
TEST(KillEventWriting, NumbersKeepTheirOwnWidth) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const WriteCase cases[] = {
        {{}, "[]"},
        {{event(12.0, 13.5, 0.6123f, 4, 100, 20, 98, 30)},
         R"([{"t":12.0,"tEnd":13.5,"confidence":0.6123,"frameHits":4,"x":100.0,"y":20.0,"x0":98.0,"y0":30.0}])"},
        {{event(0.333, 0.667, 1.0f, 1, 0, 0, 0, 0), event(1.1, 1.2, 0.7f, 4294967295u, -2.5, 3, -2.5, 3)},
         R"([{"t":0.333,"tEnd":0.667,"confidence":1.0,"frameHits":1,"x":0.0,"y":0.0,"x0":0.0,"y0":0.0},)"
         R"({"t":1.1,"tEnd":1.2,"confidence":0.7,"frameHits":4294967295,"x":-2.5,"y":3.0,"x0":-2.5,"y0":3.0}])"},
        {{event(1, 2, nan, 2, inf, -inf, std::nan(""), 5)},
         R"([{"t":1.0,"tEnd":2.0,"confidence":null,"frameHits":2,"x":null,"y":null,"x0":null,"y0":5.0}])"},
    };
    // An empty event list is written as "[]", with no whitespace anywhere in the output.
    for (const auto& c : cases) EXPECT_EQ(write_kill_events(c.events), c.json);
}

TEST(KillEventWriting, OutputParsesBackToTheSameValues) {
    const std::vector<KillEvent> events = {event(3.141, 4.0, 0.5501f, 3, 17, 42.5, 16, 40)};
    const Json parsed = Json::parse(write_kill_events(events));
    ASSERT_TRUE(parsed.is_array());
    ASSERT_EQ(parsed.size(), 1u);
    const Json& e = parsed[0];
    // Exactly eight keys per event; no other KillEvent field is written.
    EXPECT_EQ(e.size(), 8u);
    EXPECT_EQ(e["t"].get<double>(), 3.141);
    // Reading confidence back as a float gives the same float, so the short text round-trips at
    // single precision.
    EXPECT_EQ(e["confidence"].get<float>(), 0.5501f);
    // frameHits is written as a non-negative integer without a fraction, which nlohmann classifies
    // as an unsigned number.
    EXPECT_TRUE(e["frameHits"].is_number_unsigned());
    EXPECT_EQ(e["frameHits"].get<std::uint32_t>(), 3u);
    EXPECT_EQ(e["y"].get<double>(), 42.5);
}

}  // namespace
}  // namespace vls::detect
