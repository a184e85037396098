/*
 * Splits a distinguished name into attribute types and values for lookup, keeping the original
 * text for printing and comparison.
 */
#include "foundation/format.h"
#include "foundation/repr.h"
#include "tls/crypto.h"

namespace corvane::tls {

X509Name::X509Name(std::string text) : text_(std::move(text)) {
    auto invalid = [this] { return ValueError(format("Invalid X509 distinguished name: %s", text_)); };
    if (text_.empty()) throw invalid();
    // Pairs are separated by commas; a comma inside a value comes escaped as "\,".
    // Other escapes stay, and multi-valued parts joined by "+" are kept whole.
    std::size_t start = 0;
    // The bound includes the size itself, so a trailing comma yields one more, empty piece, which
    // is refused.
    while (start <= text_.size()) {
        std::size_t end = start;
        while (end < text_.size() && !(text_[end] == ',' && (end == 0 || text_[end - 1] != '\\'))) ++end;
        std::string piece;
        for (std::size_t i = start; i < end; ++i) {
            if (text_[i] == '\\' && i + 1 < end && text_[i + 1] == ',') continue;
            piece += text_[i];
        }
        // The split is at the first equals sign, so a value may hold more of them. "CN=a\,b,O=c"
        // gives CN as "a,b" and O as "c".
        auto equals = piece.find('=');
        if (equals == std::string::npos) throw invalid();
        attributes_.insert_or_assign(piece.substr(0, equals), piece.substr(equals + 1));
        start = end + 1;
    }
}

std::optional<std::string> X509Name::get(std::string_view type) const {
    if (auto* value = attributes_.find(type)) return *value;
    return std::nullopt;
}

std::string X509Name::repr() const { return corvane::repr(text_); }

bool X509Name::equals(const Object& other) const {
    auto* name = dynamic_cast<const X509Name*>(&other);
    // Texts are compared as written, so the same attributes in another order are unequal.
    return name && name->text_ == text_;
}

}  // namespace corvane::tls
