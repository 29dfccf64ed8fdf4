// JSON encoding of catalogue records (the inverse of decode_catalogue).
#include "catalogue_json.hpp"

#include <optional>

namespace velmora::tools {

// Copies the text byte by byte between quotes, escaping what JSON does not allow raw in a string,
// and DEL as well. It does not check the encoding, so the caller has to pass valid UTF-8.
std::string json_string(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char ch : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the c < 0x20
        // test below, so the tests use the unsigned value.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out.push_back(digits[c >> 4]);
                    out.push_back(digits[c & 0x0F]);
                } else {
                    out.push_back(ch);  // UTF-8 passes through unchanged
                }
        }
    }
    out.push_back('"');
    return out;
}

namespace {

// Writes one indented "key": value line. The key goes out unescaped, so it must need no escaping.
// JSON allows no comma after the final member, which is why the caller has to mark it with last.
void member(std::string& out, std::string_view key, const std::string& value, bool last = false) {
    out += "    \"";
    out += key;
    out += "\": ";
    out += json_string(value);
    out += last ? "\n" : ",\n";
}

// An absent value becomes null, while a present but empty one becomes "". Passing *value selects
// the plain string overload, so this does not call itself.
void member(std::string& out, std::string_view key, const std::optional<std::string>& value, bool last = false) {
    if (value) {
        member(out, key, *value, last);
        return;
    }
    out += "    \"";
    out += key;
    out += last ? "\": null\n" : "\": null,\n";
}

}  // namespace

std::string encode_catalogue(const Catalogue& catalogue) {
    std::string out = "[";
    bool first = true;
    for (const auto& r : catalogue) {
        // The separator is written before each record rather than after it, so no comma follows
        // the final one.
        out += first ? "\n  {\n" : ",\n  {\n";
        first = false;
        member(out, "application_code", r.application_code);
        member(out, "filename", r.filename);
        member(out, "product_grpoup", r.product_grpoup);
        member(out, "description", r.description);
        member(out, "date", r.date);
        out += "    \"size\": " + std::to_string(r.size) + ",\n";
        member(out, "version", r.version);
        member(out, "uri_azure_us1", r.uri_azure_us1);
        member(out, "uri_azure_us2", r.uri_azure_us2);
        member(out, "uri_azure_us3", r.uri_azure_us3);
        member(out, "uri_azure_eu1", r.uri_azure_eu1);
        member(out, "uri_azure_eu2", r.uri_azure_eu2);
        member(out, "uri_azure_eu3", r.uri_azure_eu3);
        member(out, "uri_tv1", r.uri_tv1);
        member(out, "uri_tv2", r.uri_tv2);
        member(out, "uri_tv3", r.uri_tv3);
        member(out, "hash_sha512", r.hash_sha512);
        // The true belongs to whichever member is written last; a member added after this one has
        // to take it over.
        member(out, "hash_sha256", r.hash_sha256, true);
        out += "  }";
    }
    // An empty catalogue comes out as "[]" on one line.
    out += catalogue.empty() ? "]\n" : "\n]\n";
    return out;
}

}  // namespace velmora::tools
