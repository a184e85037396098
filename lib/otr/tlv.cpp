// TLV records: the records a data message carries after its text.
#include "foundation/format.h"
#include "foundation/repr.h"
#include "otr/internal.h"

namespace corvane::otr {

namespace {

using K = SMPValueKind;

// Converts the records of a data message to bytes and back, each as a two-byte type, a two-byte
// length and a value. Decoding picks the record class from the type number, and the SMP messages
// share one routine that reads a counted list of numbers against a layout. The layout tables say
// what kind of number stands at each position, and the name tables beside them label the same
// positions for repr. Malformed values are reported as ValueError, while unknown types are kept as
// they are.
const std::vector<SMPValueKind> layout1{K::Element, K::Hash, K::Exponent, K::Element, K::Hash, K::Exponent};
const std::vector<const char*> names1{"g2a", "c2", "d2", "g3a", "c3", "d3"};
// The order here must match the order in which the SMP code fills the record and reads it back by
// index. For message 2, positions 6 and 7 hold pa and qa, and 8 to 10 their proof.
const std::vector<SMPValueKind> layout2{K::Element, K::Hash,    K::Exponent, K::Element,  K::Hash,   K::Exponent,
                                        K::Element, K::Element, K::Hash,     K::Exponent, K::Exponent};
const std::vector<const char*> names2{"g2a", "c2", "d2", "g3a", "c3", "d3", "pa", "qa", "cp", "d5", "d6"};
const std::vector<SMPValueKind> layout3{K::Element,  K::Element, K::Hash, K::Exponent,
                                        K::Exponent, K::Element, K::Hash, K::Exponent};
const std::vector<const char*> names3{"pa", "qa", "cp", "d5", "d6", "ra", "cr", "d7"};
const std::vector<SMPValueKind> layout4{K::Element, K::Hash, K::Exponent};
const std::vector<const char*> names4{"ra", "cr", "d7"};

// Used for records whose type alone is the message; extra bytes mean that the record is malformed.
void check_empty(const char* name, std::string_view value) {
    if (!value.empty()) throw ValueError(format("%s must not contain any data (got %s)", name, bytes_repr(value)));
}

}  // namespace

std::string TLVRecord::encode() const {
    std::string value = encode_value();
    // The length counts the value alone, not the four bytes before it. A disconnect record has no
    // value, so it is type 1, length 0, and four bytes long.
    return detail::pack_short(type()) + detail::pack_short(static_cast<std::uint16_t>(value.size())) + value;
}

// Reads a single record from the front of the data and doesn't look at what follows;
// TLVRecords::decode is the one that walks a whole list.
std::unique_ptr<TLVRecord> TLVRecord::decode(std::string_view data) {
    Reader reader(data);
    std::uint16_t type = reader.uint16();
    std::uint16_t length = reader.uint16();
    return decode_value(type, reader.bytes(length));
}

// Takes the value already cut to its stated length, so a case can treat the end of the view as the
// end of the record.
std::unique_ptr<TLVRecord> TLVRecord::decode_value(std::uint16_t type, std::string_view value) {
    switch (type) {
        case 0: return std::make_unique<PaddingTLV>(std::string(value));
        case 1: check_empty("DisconnectTLV", value); return std::make_unique<DisconnectTLV>();
        case 2: return std::make_unique<SMPMessage1>(SMPMessage::decode_values(value, layout1));
        case 3: return std::make_unique<SMPMessage2>(SMPMessage::decode_values(value, layout2));
        case 4: return std::make_unique<SMPMessage3>(SMPMessage::decode_values(value, layout3));
        case 5: return std::make_unique<SMPMessage4>(SMPMessage::decode_values(value, layout4));
        case 6: check_empty("SMPAbortMessage", value); return std::make_unique<SMPAbortMessage>();
        case 7: {
            // The question ends at the first null byte, and the numbers after it have the same
            // layout as message 1. Without a null byte there is no telling where the question
            // stops.
            std::size_t zero = value.find('\0');
            if (zero == std::string_view::npos) throw ValueError(detail::NotEnoughData);
            auto values = SMPMessage::decode_values(value.substr(zero + 1), layout1);
            return std::make_unique<SMPMessage1Q>(std::string(value.substr(0, zero)), std::move(values));
        }
        case 8: {
            Reader reader(value);
            // The first four bytes are the scope and whatever remains is free data, which may be
            // empty.
            std::string scope = reader.bytes(4);
            return std::make_unique<ExtraKeyTLV>(std::move(scope), std::string(reader.rest()));
        }
        // An unknown type keeps its number and bytes instead of failing, so one unfamiliar record
        // doesn't cost the reader the others in the message.
        default: return std::make_unique<UnknownTLV>(type, std::string(value));
    }
}

std::string TLVRecords::encode(const TLVList& records) {
    std::string out;
    for (auto& record : records) out += record->encode();
    return out;
}

TLVList TLVRecords::decode(std::string_view data) {
    TLVList records;
    Reader reader(data);
    // Records follow each other without a count, so reading goes on until the data is used up.
    // Empty input gives an empty list.
    while (!reader.at_end()) {
        std::uint16_t type = reader.uint16();
        std::uint16_t length = reader.uint16();
        // Taking exactly the stated length keeps the reader at the start of the next record,
        // however the value is interpreted.
        records.push_back(TLVRecord::decode_value(type, reader.bytes(length)));
    }
    return records;
}

// Joins text and records with a null byte, the mark by which a receiver finds where the text ends.
// Text with a null byte of its own would be cut short there, so it is refused when there are
// records to attach.
std::string attach_tlvs(std::string_view text, const TLVList& records) {
    // Without records no separator is added, and the text is returned unchanged.
    if (records.empty()) return std::string(text);
    if (text.find('\0') != std::string_view::npos) {
        throw ValueError("cannot attach TLVs to a message that has Null bytes in it");
    }
    return std::string(text) + '\0' + TLVRecords::encode(records);
}

std::string PaddingTLV::repr() const { return "PaddingTLV(padding=" + bytes_repr(padding) + ")"; }
std::string DisconnectTLV::repr() const { return "DisconnectTLV()"; }
std::string SMPAbortMessage::repr() const { return "SMPAbortMessage()"; }
std::string ExtraKeyTLV::repr() const {
    return "ExtraKeyTLV(scope=" + bytes_repr(scope) + ", data=" + bytes_repr(data) + ")";
}
std::string UnknownTLV::repr() const {
    return format("UnknownTLV(type={}, value={})", static_cast<int>(record_type), bytes_repr(value));
}

// ---- SMP records

std::string SMPMessage::encode_value() const {
    // The count comes first so that decode_values can compare it with the layout before it reads a
    // number.
    std::string out = detail::pack_int(static_cast<std::uint32_t>(values.size()));
    for (auto& v : values) out += pack_mpi(v);
    return out;
}

std::string SMPMessage::repr() const {
    std::string out = std::string(name()) + "(";
    const auto& names = field_names();
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        // A message built by hand may hold more values than its type has names for, so the extra
        // ones get a general label.
        out += i < names.size() ? names[i] : "value";
        out += "=" + values[i].get_str();
    }
    return out + ")";
}

// Reads the numbers of an SMP record and checks each against the kind its position calls for. With
// layout4 the count must be 3, followed by an element, a hash and an exponent. The handlers index
// the result directly and rely on this length.
std::vector<mpz_class> SMPMessage::decode_values(std::string_view data, const std::vector<SMPValueKind>& layout) {
    Reader reader(data);
    std::uint32_t count = reader.uint32();
    // The count comes from the peer, so it is compared before memory is reserved for it.
    if (count != layout.size()) {
        throw ValueError(format("Expected %d MPIs, got %d", layout.size(), static_cast<std::int64_t>(count)));
    }
    std::vector<mpz_class> values;
    values.reserve(count);
    for (SMPValueKind kind : layout) {
        mpz_class value = reader.mpi();
        switch (kind) {
            // These temporary objects are thrown away at once. They are built for the checks in
            // their constructors, where an exception stops the decoding; the plain number is what
            // gets stored.
            case K::Element: SMPPublicKey{value}; break;
            case K::Hash: SMPHash{value}; break;
            case K::Exponent: SMPExponent{value}; break;
        }
        values.push_back(std::move(value));
    }
    return values;
}

// The question goes in front of the ordinary message 1 value, ended by a null byte. It must not
// contain one itself, as decoding splits at the first.
std::string SMPMessage1Q::encode_value() const { return question + '\0' + SMPMessage1::encode_value(); }

std::string SMPMessage1Q::repr() const {
    std::string base = SMPMessage1::repr();
    // The base text is cut after its opening bracket and the question put in front, so the number
    // list and the closing bracket are reused.
    return "SMPMessage1Q(question=" + bytes_repr(question) + ", " + base.substr(base.find('(') + 1);
}

// Each message class hands out its own tables through these pairs, which lets the shared code in
// SMPMessage work without knowing the concrete type.
const std::vector<SMPValueKind>& SMPMessage1::layout() const { return layout1; }
const std::vector<const char*>& SMPMessage1::field_names() const { return names1; }
const std::vector<SMPValueKind>& SMPMessage2::layout() const { return layout2; }
const std::vector<const char*>& SMPMessage2::field_names() const { return names2; }
const std::vector<SMPValueKind>& SMPMessage3::layout() const { return layout3; }
const std::vector<const char*>& SMPMessage3::field_names() const { return names3; }
const std::vector<SMPValueKind>& SMPMessage4::layout() const { return layout4; }
const std::vector<const char*>& SMPMessage4::field_names() const { return names4; }

}  // namespace corvane::otr
