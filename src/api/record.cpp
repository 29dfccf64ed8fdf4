// Strict push-parser decoding of the catalogue array straight into Velmora580Download records:
// duplicate fields, wrong types, non-integer sizes and missing required fields fail the whole body.
#include "api/record.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <bitset>
#include <charconv>
#include <limits>

namespace velmora {
namespace {

namespace json = boost::json;

// Decodes the whole body in one pass: the parser calls the handler for each JSON event, and the
// handler fills one record at a time and appends it when its object closes. A nesting depth and
// the index of the field awaiting its value decide what an event means. Values of unknown fields
// are skipped with everything nested in them. The first refusal stores a message and stops the
// parser, and decode_catalogue turns the outcome into records or an error text.
enum class FieldKind { Text, OptionalText, Integer };

// A Text field sets text, an OptionalText field sets optional_text, and the one Integer field sets
// neither, because on_number writes straight to the record's size.
struct FieldDef {
    std::string_view key;
    FieldKind kind;
    std::string Velmora580Download::*text = nullptr;
    std::optional<std::string> Velmora580Download::*optional_text = nullptr;
};

using D = Velmora580Download;

// Declaration order; the first missing required field in this order is the one reported.
constexpr std::array<FieldDef, 18> FIELDS{{
    {"application_code", FieldKind::Text, &D::application_code},
    {"filename", FieldKind::Text, &D::filename},
    {"product_grpoup", FieldKind::Text, &D::product_grpoup},
    {"description", FieldKind::Text, &D::description},
    {"date", FieldKind::OptionalText, nullptr, &D::date},
    {"size", FieldKind::Integer},
    {"version", FieldKind::Text, &D::version},
    {"uri_azure_us1", FieldKind::OptionalText, nullptr, &D::uri_azure_us1},
    {"uri_azure_us2", FieldKind::OptionalText, nullptr, &D::uri_azure_us2},
    {"uri_azure_us3", FieldKind::OptionalText, nullptr, &D::uri_azure_us3},
    {"uri_azure_eu1", FieldKind::OptionalText, nullptr, &D::uri_azure_eu1},
    {"uri_azure_eu2", FieldKind::OptionalText, nullptr, &D::uri_azure_eu2},
    {"uri_azure_eu3", FieldKind::OptionalText, nullptr, &D::uri_azure_eu3},
    {"uri_tv1", FieldKind::OptionalText, nullptr, &D::uri_tv1},
    {"uri_tv2", FieldKind::OptionalText, nullptr, &D::uri_tv2},
    {"uri_tv3", FieldKind::OptionalText, nullptr, &D::uri_tv3},
    {"hash_sha512", FieldKind::OptionalText, nullptr, &D::hash_sha512},
    {"hash_sha256", FieldKind::OptionalText, nullptr, &D::hash_sha256},
}};

constexpr int UNKNOWN_FIELD = -1;

// Unknown members may nest deeply; the parser recurses, so the depth stays bounded.
constexpr std::size_t MAX_NESTING = 512;

// The match is exact and case-sensitive. The index found also serves as the field's bit in seen_.
int field_index(std::string_view key) {
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
        if (FIELDS[i].key == key) return static_cast<int>(i);
    }
    return UNKNOWN_FIELD;
}

// "-?[0-9]+" that fits a signed 64-bit integer; anything else (fraction, exponent) is refused.
std::optional<std::int64_t> integer_literal(std::string_view text) {
    // The sign is dropped for the digit check alone; from_chars below still reads the full text.
    // "-5" passes, "-" has no digits, and "1.0" and "1e3" stop at the first character that is not
    // a digit.
    std::string_view digits = text.substr(!text.empty() && text.front() == '-' ? 1 : 0);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Catches numbers made of digits alone that are too large, such as 9223372036854775808, which
    // is one above the signed 64-bit maximum.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Nesting levels as the handler sees them.
constexpr std::size_t IN_CATALOGUE = 1;  // inside the top-level array
constexpr std::size_t IN_RECORD = 2;     // inside one record object

class CatalogueHandler {
public:
    // Boost.JSON's basic_parser requires these four limits from its handler. At their maximum they
    // impose no practical bound of their own on lengths or counts.
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    Catalogue catalogue;
    std::string failure;  // set when the handler refused the input

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_array_begin(json::error_code& ec) {
        // The one array accepted unconditionally is the outermost; deeper ones pass only as part
        // of a skipped value.
        if (depth_ == 0) {
            ++depth_;
            return true;
        }
        if (depth_ == IN_CATALOGUE) return refuse(ec, misplaced("an array"));
        if (depth_ == IN_RECORD && !value_is_skipped()) return refuse_record(ec, type_error("an array"));
        ++depth_;
        return true;
    }

    bool on_array_end(std::size_t, json::error_code&) {
        // The depth drops first, so the test below sees the level returned to. Back at record
        // level, a skipped array has just ended and the next key starts afresh.
        --depth_;
        if (depth_ == IN_RECORD) field_ = UNKNOWN_FIELD;
        return true;
    }

    bool on_object_begin(json::error_code& ec) {
        if (depth_ == 0) return refuse(ec, misplaced("an object"));
        if (depth_ == IN_CATALOGUE) {
            // Clears what the previous record left behind, so an absent optional field stays empty
            // and the duplicate check starts over.
            record_ = Velmora580Download{};
            seen_.reset();
            field_ = UNKNOWN_FIELD;
            ++depth_;
            return true;
        }
        if (depth_ == IN_RECORD && !value_is_skipped()) return refuse_record(ec, type_error("an object"));
        ++depth_;
        return true;
    }

    bool on_object_end(std::size_t, json::error_code& ec) {
        --depth_;
        // A drop from 3 to 2 ends a skipped object inside a record, a drop from 2 to 1 ends the
        // record itself, and anything deeper is still inside a skipped value.
        if (depth_ == IN_RECORD) {
            field_ = UNKNOWN_FIELD;
            return true;
        }
        if (depth_ != IN_CATALOGUE) return true;
        for (std::size_t i = 0; i < FIELDS.size(); ++i) {
            // Optional fields may be absent; Text fields and the integer size must have appeared.
            if (FIELDS[i].kind != FieldKind::OptionalText && !seen_[i]) {
                return refuse_record(ec, "missing field `" + std::string(FIELDS[i].key) + "`");
            }
        }
        // Appending comes last, so while a record is being read catalogue.size() is its zero-based
        // position, which the error messages rely on.
        catalogue.push_back(std::move(record_));
        return true;
    }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        // The parser may deliver a key in pieces, for instance around escapes. They are collected
        // here, and on_key adds the last one.
        if (depth_ == IN_RECORD) key_.append(s.data(), s.size());
        return true;
    }

    bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
        if (depth_ != IN_RECORD) return true;
        key_.append(s.data(), s.size());
        field_ = field_index(key_);
        // Cleared before any of the returns below, so an unknown key leaves nothing in front of
        // the next one.
        key_.clear();
        if (field_ == UNKNOWN_FIELD) return true;
        // The bit is set by the key and not by its value, so a field given first as null and then
        // as text is a duplicate too. Repeated unknown keys are not checked.
        if (seen_[static_cast<std::size_t>(field_)]) {
            return refuse_record(ec, "duplicate field `" + std::string(current().key) + "`");
        }
        seen_.set(static_cast<std::size_t>(field_));
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        if (depth_ == IN_RECORD && !value_is_skipped()) text_.append(s.data(), s.size());
        return true;
    }

    bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
        if (depth_ < IN_RECORD) return refuse(ec, misplaced("a string"));
        if (depth_ > IN_RECORD || value_is_skipped()) return true;
        text_.append(s.data(), s.size());
        const FieldDef& f = current();
        if (f.kind == FieldKind::Integer) return refuse_record(ec, type_error("a string"));
        if (f.kind == FieldKind::Text) {
            record_.*f.text = std::move(text_);
        } else {
            record_.*f.optional_text = std::move(text_);
        }
        // A moved-from string has an unspecified value, so it is cleared explicitly before the
        // next text is collected.
        text_.clear();
        return end_value();
    }

    bool on_number_part(json::string_view s, json::error_code&) {
        if (depth_ == IN_RECORD && !value_is_skipped()) number_.append(s.data(), s.size());
        return true;
    }

    // The three callbacks ignore the converted number and pass on its text, so 1.0 is refused as a
    // size although its value is whole.
    bool on_int64(std::int64_t, json::string_view s, json::error_code& ec) { return on_number(s, ec); }
    bool on_uint64(std::uint64_t, json::string_view s, json::error_code& ec) { return on_number(s, ec); }
    bool on_double(double, json::string_view s, json::error_code& ec) { return on_number(s, ec); }

    bool on_bool(bool, json::error_code& ec) {
        if (depth_ < IN_RECORD) return refuse(ec, misplaced("a boolean"));
        if (depth_ > IN_RECORD || value_is_skipped()) return true;
        return refuse_record(ec, type_error("a boolean"));
    }

    bool on_null(json::error_code& ec) {
        if (depth_ < IN_RECORD) return refuse(ec, misplaced("null"));
        if (depth_ > IN_RECORD || value_is_skipped()) return true;
        // Null is accepted for optional fields, where it means the same as leaving the field out.
        if (current().kind != FieldKind::OptionalText) return refuse_record(ec, type_error("null"));
        record_.*current().optional_text = std::nullopt;
        return end_value();
    }

    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    bool on_number(json::string_view s, json::error_code& ec) {
        if (depth_ < IN_RECORD) return refuse(ec, misplaced("a number"));
        // The condition mirrors on_number_part, so number_ holds no pieces of a skipped number.
        if (depth_ > IN_RECORD || value_is_skipped()) return true;
        number_.append(s.data(), s.size());
        if (current().kind != FieldKind::Integer) return refuse_record(ec, type_error("a number"));
        std::optional<std::int64_t> value = integer_literal(number_);
        if (!value) return refuse_record(ec, "invalid value " + number_ + " for `size`, expected an i64 integer");
        record_.size = *value;
        number_.clear();
        return end_value();
    }

    bool value_is_skipped() const { return field_ == UNKNOWN_FIELD; }
    // Call it only while field_ names a known field: UNKNOWN_FIELD would turn into an index far
    // outside the table. The callers test value_is_skipped first.
    const FieldDef& current() const { return FIELDS[static_cast<std::size_t>(field_)]; }

    bool end_value() {
        field_ = UNKNOWN_FIELD;
        return true;
    }

    std::string type_error(std::string_view got) const {
        const FieldDef& f = current();
        std::string_view expected = f.kind == FieldKind::Integer ? "an i64 integer"
                                    : f.kind == FieldKind::Text  ? "a string"
                                                                 : "a string or null";
        return "invalid type " + std::string(got) + " for `" + std::string(f.key) + "`, expected " +
               std::string(expected);
    }

    // A value where the catalogue array or one of its record objects belongs.
    std::string misplaced(std::string_view got) const {
        // At depth 0 the value stands where the array belongs. Otherwise it is an element, counted
        // from zero: after two complete records a stray value is "element 2".
        if (depth_ == 0) return "the catalogue is " + std::string(got) + ", expected an array";
        return "element " + std::to_string(catalogue.size()) + " is " + std::string(got) + ", expected a record object";
    }

    // Record-level problems name the record's position in the array.
    bool refuse_record(json::error_code& ec, const std::string& message) {
        return refuse(ec, "record " + std::to_string(catalogue.size()) + ": " + message);
    }

    bool refuse(json::error_code& ec, std::string message) {
        // The error code cannot carry the text, so the message is kept beside it. Returning false
        // stops the parser, which expects ec to be set in that case.
        failure = std::move(message);
        ec = json::make_error_code(json::error::exception);
        return false;
    }

    std::size_t depth_ = 0;
    Velmora580Download record_;
    std::bitset<FIELDS.size()> seen_;
    int field_ = UNKNOWN_FIELD;  // the known field whose value comes next, or UNKNOWN_FIELD
    std::string key_;
    std::string text_;
    std::string number_;
};

}  // namespace

Result<Catalogue, std::string> decode_catalogue(std::string_view body) {
    json::parse_options options;
    options.max_depth = MAX_NESTING;
    json::basic_parser<CatalogueHandler> parser(options);
    json::error_code ec;
    // The false says that no more input follows, so a body that ends too early is an error and not
    // a pause.
    std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
    CatalogueHandler& handler = parser.handler();
    // A refusal also sets ec, so the handler's own message is tested first; otherwise it would be
    // reported as invalid JSON.
    if (!handler.failure.empty()) return fail(std::move(handler.failure));
    if (ec) return fail("invalid JSON at offset " + std::to_string(used) + ": " + ec.message());
    // The parser stops without an error once the outer array is complete, so "[]x" is caught here
    // by the bytes left over.
    if (used != body.size()) return fail("trailing characters after the catalogue array");
    return std::move(handler.catalogue);
}

}  // namespace velmora
