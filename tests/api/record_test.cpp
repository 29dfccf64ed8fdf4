// The catalogue decoder: field values, optional fields, integer rules, duplicates, unknown
// members and the framing of the whole body.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "api/record.hpp"

using velmora::Catalogue;
using velmora::decode_catalogue;
using velmora::Velmora580Download;

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;  // key, raw JSON value

// The smallest set of members that decodes. Values are raw JSON text, so a string carries its own
// quotes while size is a bare number; that lets a test put any literal, even a malformed one, in a
// field's place.
Members required_members() {
    return {{"application_code", R"("V580W")"},
            {"filename", R"("setup.exe")"},
            {"product_grpoup", R"("Workstation")"},
            {"description", R"("Installer")"},
            {"size", "1024"},
            {"version", R"("3.0")"}};
}

// Members are written in the order given, repeats included, and nothing is escaped, so a key must
// be plain text. One pair of size and 1024 gives {"size":1024}.
std::string object(const Members& members) {
    std::string out = "{";
    for (const auto& [key, value] : members) {
        // A length of 1 means only the opening brace is there, so the first member gets no comma.
        if (out.size() > 1) out += ",";
        out += "\"" + key + "\":" + value;
    }
    return out + "}";
}

// Appends and never replaces. Using a key that is already there makes a duplicate, which the
// decoder refuses; to change a value, wrap the call as with(without(m, key), key, value).
Members with(Members m, const std::string& key, const std::string& value) {
    m.emplace_back(key, value);
    return m;
}

// Works on its own copy and removes every member with that key; an absent key changes nothing.
Members without(Members m, const std::string& key) {
    std::erase_if(m, [&](const auto& kv) { return kv.first == key; });
    return m;
}

std::string catalogue_of(const Members& members) { return "[" + object(members) + "]"; }

}  // namespace

TEST(DecodeCatalogue, DecodesEveryFieldOfAFullRecord) {
    const std::string body = R"([{
        "application_code": "V580W", "filename": "v580w-3.0.exe", "product_grpoup": "WS",
        "description": "caf\u00e9 \"quoted\"\n", "date": "2024-05-01", "size": 123456789,
        "version": "3.0.28", "uri_azure_us1": "https://us1/f", "uri_azure_us2": "https://us2/f",
        "uri_azure_us3": "https://us3/f", "uri_azure_eu1": "https://eu1/f",
        "uri_azure_eu2": "https://eu2/f", "uri_azure_eu3": "https://eu3/f",
        "uri_tv1": " https://tv1/f ", "uri_tv2": "https://tv2/f", "uri_tv3": "https://tv3/f",
        "hash_sha512": "ABC", "hash_sha256": "def"}])";
    auto result = decode_catalogue(body);
    ASSERT_TRUE(result.has_value()) << result.error();
    // front() below needs at least one record.
    ASSERT_EQ(result->size(), 1u);
    Velmora580Download expected;
    expected.application_code = "V580W";
    expected.filename = "v580w-3.0.exe";
    expected.product_grpoup = "WS";
    expected.description = "caf\xc3\xa9 \"quoted\"\n";
    expected.date = "2024-05-01";
    expected.size = 123456789;
    expected.version = "3.0.28";
    expected.uri_azure_us1 = "https://us1/f";
    expected.uri_azure_us2 = "https://us2/f";
    expected.uri_azure_us3 = "https://us3/f";
    expected.uri_azure_eu1 = "https://eu1/f";
    expected.uri_azure_eu2 = "https://eu2/f";
    expected.uri_azure_eu3 = "https://eu3/f";
    expected.uri_tv1 = " https://tv1/f ";  // stored as sent: no trimming here
    expected.uri_tv2 = "https://tv2/f";
    expected.uri_tv3 = "https://tv3/f";
    expected.hash_sha512 = "ABC";
    expected.hash_sha256 = "def";
    EXPECT_EQ(result->front(), expected);
}

TEST(DecodeCatalogue, OptionalFieldsAreAbsentWhenMissingOrNullAndPresentWhenEmpty) {
    // One record covers three states: date is null, uri_azure_us1 is an empty string, and the
    // other optional fields are missing.
    Members m = with(with(required_members(), "date", "null"), "uri_azure_us1", R"("")");
    auto result = decode_catalogue(catalogue_of(m));
    ASSERT_TRUE(result.has_value()) << result.error();
    const Velmora580Download& d = result->front();
    EXPECT_FALSE(d.date.has_value());
    // Comparing with an optional that holds "" fails for an absent field, which a check of the
    // text alone could miss.
    EXPECT_EQ(d.uri_azure_us1, std::optional<std::string>(""));
    EXPECT_FALSE(d.uri_azure_eu1.has_value());
    EXPECT_FALSE(d.hash_sha512.has_value());
}

TEST(DecodeCatalogue, KeepsTheServiceOrderOfRecordsAndAcceptsAnyMemberOrder) {
    const Members members = required_members();
    // Version comes first and application_code last, so a decoder that relied on a fixed order
    // would fail.
    const Members reversed(members.rbegin(), members.rend());
    // The replaced code moves to the end of the object; the different value shows that the records
    // were not swapped.
    Members second = with(without(required_members(), "application_code"), "application_code", R"("DB580")");
    auto result = decode_catalogue("[" + object(reversed) + "," + object(second) + "]");
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(result->size(), 2u);
    EXPECT_EQ((*result)[0].application_code, "V580W");
    EXPECT_EQ((*result)[1].application_code, "DB580");
}

TEST(DecodeCatalogue, SizeAcceptsEverySigned64BitIntegerLiteral) {
    struct Case {
        const char* literal;
        std::int64_t value;
    };
    // The two long literals are the exact ends of the signed 64-bit range, and "-0" is a valid
    // integer that reads as 0.
    for (const Case& c : {Case{"0", 0}, Case{"-0", 0}, Case{"-1", -1}, Case{"9223372036854775807", INT64_MAX},
                          Case{"-9223372036854775808", INT64_MIN}}) {
        auto result = decode_catalogue(catalogue_of(with(without(required_members(), "size"), "size", c.literal)));
        ASSERT_TRUE(result.has_value()) << c.literal << ": " << result.error();
        EXPECT_EQ(result->front().size, c.value) << c.literal;
    }
}

TEST(DecodeCatalogue, SizeRefusesAnythingButAnInRangeIntegerLiteral) {
    // The form of the literal counts, not its value: 1.0 and 1e3 are whole numbers but are
    // refused. 9223372036854775808 is one above the signed maximum, and 18446744073709551615 is
    // the unsigned maximum with its successor next to it, so a decoder that went through an
    // unsigned type would be caught.
    for (const char* literal : {"1.5", "1.0", "1e3", "1E3", "-1e0", "0.0", R"("100")", "null", "true",
                                "9223372036854775808", "18446744073709551615", "18446744073709551616",
                                "-9223372036854775809", "100000000000000000000000", "[1]", "{}"}) {
        auto result = decode_catalogue(catalogue_of(with(without(required_members(), "size"), "size", literal)));
        EXPECT_FALSE(result.has_value()) << literal;
    }
}

TEST(DecodeCatalogue, TextFieldsRefuseOtherTypes) {
    struct Case {
        const char* key;
        const char* value;
    };
    // null is refused for version because that field is required; for date, an optional field, the
    // test above accepts it. An optional field still refuses values of another type, such as the
    // number 1.
    for (const Case& c : {Case{"version", "null"}, Case{"filename", "42"}, Case{"description", "true"},
                          Case{"application_code", R"(["V580W"])"}, Case{"product_grpoup", "{}"}, Case{"date", "1"},
                          Case{"uri_tv1", "false"}, Case{"hash_sha256", "{}"}, Case{"uri_azure_eu3", "[]"}}) {
        auto result = decode_catalogue(catalogue_of(with(without(required_members(), c.key), c.key, c.value)));
        EXPECT_FALSE(result.has_value()) << c.key << "=" << c.value;
    }
}

TEST(DecodeCatalogue, MissingRequiredFieldFailsAndNamesTheFirstInFieldOrder) {
    for (const auto& [key, value] : required_members()) {
        auto result = decode_catalogue(catalogue_of(without(required_members(), key)));
        ASSERT_FALSE(result.has_value()) << key;
        // The backquotes are part of the search, so the message must carry the whole key and not
        // merely a word that contains it.
        EXPECT_NE(result.error().find("`" + key + "`"), std::string::npos) << result.error();
    }
    // The order of the removals does not matter: version is taken out first, but filename is
    // reported because it comes earlier among the fields.
    auto both = decode_catalogue(catalogue_of(without(without(required_members(), "version"), "filename")));
    ASSERT_FALSE(both.has_value());
    EXPECT_NE(both.error().find("`filename`"), std::string::npos) << both.error();
}

TEST(DecodeCatalogue, RepeatedFieldFailsEvenWithAnEqualValue) {
    struct Case {
        const char* key;
        const char* value;
    };
    // The rows repeat a text, a number and an optional field. The null row shows that a second
    // date is an error even though null alone would read as absent.
    for (const Case& c : {Case{"filename", R"("setup.exe")"}, Case{"size", "1024"}, Case{"date", "null"}}) {
        Members m = required_members();
        // The required members have no date, so a first one is added for the null to collide with.
        if (std::string(c.key) == "date") m = with(m, "date", R"("2024")");
        auto result = decode_catalogue(catalogue_of(with(m, c.key, c.value)));
        ASSERT_FALSE(result.has_value()) << c.key;
        EXPECT_NE(result.error().find("duplicate"), std::string::npos) << result.error();
    }
}

TEST(DecodeCatalogue, UnknownMembersAreSkippedWhateverTheirValue) {
    Members m = required_members();
    // Placed before the real fields, this object has a filename, a size of 1.5 and a null version
    // inside. If nested keys were taken for the record's own, decoding would fail or the filename
    // would be wrong.
    m.insert(m.begin(), {"extra", R"({"filename": "nested", "size": 1.5, "a": [[{"version": null}]]})"});
    m.emplace_back("list", R"([1, 2.5, "x", null, true, {"b": {}}, []])");
    // Keys match by exact case, so this is not a second filename and raises no duplicate error.
    m.emplace_back("Filename", R"("case differs, so not the field")");
    m.emplace_back("flag", "false");
    m.emplace_back("flag", "true");  // an unknown key may repeat: it is skipped each time
    // Skipping has to follow nested arrays to their end; 200 levels are still within the depth
    // limit.
    std::string deep = std::string(200, '[') + std::string(200, ']');
    m.emplace_back("deep", deep);
    auto result = decode_catalogue(catalogue_of(m));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->front().filename, "setup.exe");
    EXPECT_EQ(result->front().size, 1024);
}

TEST(DecodeCatalogue, NestingBeyondTheParserDepthLimitFailsInsteadOfOverflowingTheStack) {
    // The brackets sit inside the record's object and the outer array, so a depth of 500 makes 502
    // levels in all.
    auto nested = [](std::size_t depth) {
        return catalogue_of(with(required_members(), "deep", std::string(depth, '[') + std::string(depth, ']')));
    };
    EXPECT_TRUE(decode_catalogue(nested(500)).has_value());
    // This must come back as an ordinary decode error; recursion without a limit could exhaust the
    // stack and end the whole test program.
    EXPECT_FALSE(decode_catalogue(nested(100000)).has_value());
}

TEST(DecodeCatalogue, BodyFraming) {
    const std::string record = object(required_members());
    // The records count is compared only for bodies that decode, so the 0 in the failing rows has
    // no meaning.
    struct Case {
        std::string body;
        bool ok;
        std::size_t records;
    };
    // White space around the array is limited to space, tab, carriage return and line feed, and
    // nothing else may follow the closing bracket. One bad record fails the whole body: the row
    // with a good record and one lacking version yields no catalogue at all. In the last row C3
    // opens a two-byte UTF-8 sequence, but 28 is no continuation byte.
    const std::vector<Case> cases = {
        {"[]", true, 0},
        {" \t\r\n[ ]\r\n\t ", true, 0},
        {"[" + record + "]\n", true, 1},
        {"", false, 0},
        {" \n", false, 0},
        {"{}", false, 0},
        {record, false, 0},
        {"\"text\"", false, 0},
        {"null", false, 0},
        {"[" + record + "] x", false, 0},
        {"[" + record + "][]", false, 0},
        {"[" + record + ",]", false, 0},
        {"[" + record, false, 0},
        {"\xEF\xBB\xBF[]", false, 0},  // byte-order mark is not white space
        {"[]\f", false, 0},            // nor is form feed
        {"[] // comment", false, 0},
        {"[1]", false, 0},
        {"[null]", false, 0},
        {"[[]]", false, 0},
        {"[\"" + record + "\"]", false, 0},
        {"[" + record + "," + object(without(required_members(), "version")) + "]", false, 0},
        {catalogue_of(with(without(required_members(), "description"), "description", "\"bad \xC3\x28 utf-8\"")), false,
         0},
    };
    for (const Case& c : cases) {
        auto result = decode_catalogue(c.body);
        // The stop on a mismatch also protects the line below, which reads the result as a value.
        ASSERT_EQ(result.has_value(), c.ok) << "body: " << c.body;
        if (c.ok) {
            EXPECT_EQ(result->size(), c.records) << c.body;
        }
    }
}
