// The printf family's formatting as the runtime does it (gaugebench/msvcrt_format.h).
#include "gaugebench/msvcrt_format.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>

#include "float_digits.h"

namespace gaugebench::msvcrt {

// Expands a printf format into text, a full length and a list of findings. format() runs a
// Formatter, which walks the format once, copies plain characters and parses each conversion in
// turn. The parsed flags, width and precision go to a routine for integers, doubles, characters or
// strings, which builds a sign or prefix and a body; field() pads these and writes them through
// Output. Arguments are taken as the walk meets them, so parsing order is argument order. The
// store functions at the end take the finished result and work out what the caller's buffer and
// return value get.
std::optional<std::uint64_t> ArgumentSource::int64()
{
    const auto low = int32();
    if (!low) return std::nullopt;
    const auto high = int32();
    if (!high) return std::nullopt;
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // Slots 2 and then 1 give 0x100000002.
    return std::uint64_t{*high} << 32 | *low;
}

// Goes through the virtual int64(), so a source that overrides only that one also supplies the
// bits of its doubles.
std::optional<double> ArgumentSource::float64()
{
    const auto bits = int64();
    if (!bits) return std::nullopt;
    return std::bit_cast<double>(*bits);
}

namespace {

// Caps the digits asked of integer and floating conversions; a string's precision is not held to
// it.
constexpr std::int32_t kMaxPrecision = 512;  // the runtime's conversion buffer
constexpr std::size_t kKeptFindings = 64;

enum Flag : unsigned { Left = 1, Plus = 2, Space = 4, Alternate = 8, Zero = 16 };

// One conversion of a format as written: its flags, width, precision and size prefix.
struct Conversion {
    unsigned flags = 0;
    std::int32_t width = 0;
    std::int32_t precision = -1;  // -1: none given
    // The size loop accepts prefixes in any mix, so several of these can be set at once. For
    // integers is64 wins over isShort and isLong is not consulted; for characters and strings
    // isLong or wide wins over isShort.
    bool isShort = false;
    bool isLong = false;
    bool is64 = false;
    bool wide = false;
};

std::string hex32(std::uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

// The text, kept up to the limit and counted past it.
class Output {
public:
    Output(FormatResult& result, std::size_t limit) : result_(result), limit_(limit) {}
    void put(char c) { put(c, 1); }
    void put(char c, std::int64_t count)
    {
        if (count <= 0) return;
        // The inner min keeps the unsigned subtraction from wrapping. With a limit of 4 and "abc"
        // kept, a count of 5 finds room 1: one character is stored, yet length goes from 3 to 8.
        const auto room = std::int64_t(limit_ - std::min(limit_, result_.text.size()));
        result_.text.append(std::size_t(std::min(room, count)), c);
        result_.length += count;
    }
    void put(std::string_view s)
    {
        const auto room = limit_ - std::min(limit_, result_.text.size());
        result_.text.append(s.substr(0, room));
        result_.length += std::int64_t(s.size());
    }

private:
    FormatResult& result_;
    std::size_t limit_;
};

// Layouts of a double's digits (float_digits.h) in the three styles.
void fixedBody(const Digits& d, std::int32_t precision, bool alternate, std::string& body)
{
    // Keeps the digits before the decimal point plus `precision` after it. For 0.05 at precision
    // 1, point is -1 and the count 0; the first digit, 5, rounds up to "1" with point 0, giving
    // 0.1.
    const Digits r = rounded(d, std::int64_t(d.point) + precision);
    // The rounded point is used because a carry may have moved it: 9.99 at precision 1 becomes "1"
    // with point 2 and prints as 10.0.
    if (r.point > 0)
        for (std::int64_t i = 0; i < r.point; ++i) body.push_back(r.at(i));
    else
        body.push_back('0');
    if (precision > 0 || alternate) body.push_back('.');
    // For a negative point the index starts below zero, where at() answers '0'; that supplies the
    // zeros between the decimal point and the first significant digit.
    for (std::int64_t i = 0; i < precision; ++i) body.push_back(r.at(r.point + i));
}

void exponentBody(const Digits& d, std::int32_t precision, bool alternate, bool upper, std::string& body)
{
    // One digit stands before the decimal point, hence precision + 1. For 9.96 at precision 1 the
    // two kept digits 99 carry to "1" with point 2, and the output is 1.0e+001.
    const Digits r = rounded(d, std::int64_t(precision) + 1);
    body.push_back(r.at(0));
    if (precision > 0 || alternate) body.push_back('.');
    for (std::int64_t i = 1; i <= precision; ++i) body.push_back(r.at(i));
    body.push_back(upper ? 'E' : 'e');
    // The digits are read as 0.d1d2..., so moving the first one in front of the decimal point
    // lowers the exponent by one.
    const int exponent = r.point - 1;
    body.push_back(exponent < 0 ? '-' : '+');
    char digits[16];
    std::snprintf(digits, sizeof digits, "%03d", exponent < 0 ? -exponent : exponent);
    body += digits;
}

// %g's trailing zeros (and a bare point) dropped, before the exponent if there is one.
void cropZeros(std::string& body)
{
    const auto point = body.find('.');
    // Without a decimal point the zeros belong to the integer part, so "100" stays whole.
    if (point == std::string::npos) return;
    auto end = body.find_first_of("eE", point);
    if (end == std::string::npos) end = body.size();
    // In "1.500e+010" the scan goes back from the 'e' to just after the 5, and the erase leaves
    // "1.5e+010".
    auto keep = end;
    while (keep > point + 1 && body[keep - 1] == '0') --keep;
    if (keep == point + 1) keep = point;
    body.erase(keep, end - keep);
}

void generalBody(const Digits& d, std::int32_t precision, bool alternate, bool upper, std::string& body)
{
    // Rounding comes first because it can change the style: 999999.5 at precision 6 becomes "1"
    // with point 7, so magnitude is 6 and it prints as 1e+006 rather than 1000000. The layouts
    // round again, but to the same number of digits, which changes nothing.
    const Digits r = rounded(d, precision);
    const int magnitude = r.point - 1;
    // Precision counts significant digits here. For 0.0001 at precision 6, point is -3 and
    // magnitude -4, so the fixed layout gets 6 + 3 = 9 decimals and the zeros are cropped
    // afterwards.
    if (magnitude < -4 || magnitude >= precision)
        exponentBody(r, precision - 1, alternate, upper, body);
    else
        fixedBody(r, precision - r.point, alternate, body);
    if (!alternate) cropZeros(body);
}

class Formatter {
public:
    // The format ends at its first NUL. The arguments, options and result are held by reference
    // and must outlive the Formatter; out_ writes into the same result that receives the findings.
    Formatter(std::string_view format, ArgumentSource& arguments, const FormatOptions& options, FormatResult& result)
        : format_(format.substr(0, format.find('\0'))), arguments_(arguments), options_(options), result_(result),
          out_(result, options.limit)
    {
    }

    void run()
    {
        while (at_ < format_.size() && !result_.stopped) {
            const char c = format_[at_++];
            if (c == '%')
                conversion();
            else
                out_.put(c);
        }
    }

private:
    void finding(FindingKind kind, std::uint32_t value, std::string message)
    {
        // Past the cap the message is dropped, but the count and the stop below still take effect.
        if (result_.findings.size() < kKeptFindings)
            result_.findings.push_back({kind, start_, argument_, value, std::move(message)});
        ++result_.findingCount;
        if (kind == FindingKind::PastArguments || kind == FindingKind::UnreadableString) result_.stopped = true;
    }

    std::string where() const
    {
        return "argument " + std::to_string(argument_) + ", at offset " + std::to_string(start_) + " of the format";
    }

    void pastArguments()
    {
        finding(FindingKind::PastArguments, 0,
                "the conversion at offset " + std::to_string(start_) + " of the format reads argument " +
                    std::to_string(argument_) + ", past the caller's arguments: formatting stopped there");
    }

    std::optional<std::uint32_t> int32()
    {
        // Counted before the source is asked, so that a finding about a missing argument names
        // that argument. On nullopt the stop is already recorded, and callers just return.
        ++argument_;
        auto v = arguments_.int32();
        if (!v) pastArguments();
        return v;
    }
    std::optional<std::uint64_t> int64()
    {
        // A 64-bit value raises the number by one even when the source reads two slots for it:
        // findings count arguments, not slots.
        ++argument_;
        auto v = arguments_.int64();
        if (!v) pastArguments();
        return v;
    }
    std::optional<double> float64()
    {
        ++argument_;
        auto v = arguments_.float64();
        if (!v) pastArguments();
        return v;
    }

    bool more() const { return at_ < format_.size(); }
    // The format holds no NUL after the constructor's cut, so '\0' can only mean its end.
    char peek(std::size_t ahead = 0) const { return at_ + ahead < format_.size() ? format_[at_ + ahead] : '\0'; }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // Digits of a width or a precision: the runtime's int arithmetic, wrapping as it wraps.
    std::int32_t number()
    {
        // Unsigned arithmetic makes the wrap well defined: "4294967297" gives 1. No digits give 0,
        // so a lone '.' means precision 0. A result that wraps to a negative pads nothing as a
        // width and counts as not given as a precision.
        std::uint32_t n = 0;
        while (isDigit(peek())) n = n * 10 + std::uint32_t(format_[at_++] - '0');
        return std::int32_t(n);
    }

    // One conversion, from just after its '%'. A character that ends it before a conversion
    // character is written as itself (the runtime's rule for a '%' followed by no conversion).
    void conversion()
    {
        start_ = at_ - 1;
        Conversion s;
        for (bool flag = true; flag && more();) {
            switch (peek()) {
            case '-': s.flags |= Left; break;
            case '+': s.flags |= Plus; break;
            case ' ': s.flags |= Space; break;
            case '#': s.flags |= Alternate; break;
            case '0': s.flags |= Zero; break;
            // The continue skips the ++at_ below, leaving the first character that is no flag for
            // the width. In "%05d" the 0 is therefore a flag and 5 the width.
            default: flag = false; continue;
            }
            ++at_;
        }
        if (peek() == '*') {
            ++at_;
            const auto w = int32();
            if (!w) return;
            s.width = std::int32_t(*w);
            if (s.width < 0) {
                s.flags |= Left;
                // Negated as unsigned because negating INT_MIN would overflow. That one value
                // stays negative, and field() then adds no padding.
                s.width = std::int32_t(0u - std::uint32_t(s.width));
            }
        } else {
            s.width = number();
        }
        if (peek() == '.') {
            ++at_;
            if (peek() == '*') {
                ++at_;
                const auto p = int32();
                if (!p) return;
                s.precision = std::int32_t(*p) < 0 ? -1 : std::int32_t(*p);
            } else {
                s.precision = number();
            }
        }
        for (bool size = true; size && more();) {
            switch (peek()) {
            case 'h': s.isShort = true; ++at_; break;
            case 'l': s.isLong = true; ++at_; break;   // "ll" as well: long, 32 bits
            case 'L': ++at_; break;                     // long double is double
            case 'w': s.wide = true; ++at_; break;
            case 'I':
                ++at_;
                if (peek() == '6' && peek(1) == '4') {
                    s.is64 = true;
                    at_ += 2;
                } else if (peek() == '3' && peek(1) == '2') {
                    // The last size given wins, so this undoes an earlier I64.
                    s.is64 = false;
                    at_ += 2;
                } else if (!more() || std::string_view("diouxX").find(peek()) == std::string_view::npos) {
                    out_.put('I');
                    return;
                }
                break;
            default: size = false;
            }
        }
        // The format ended inside the conversion: "%5" writes nothing.
        if (!more()) return;
        const char type = format_[at_++];
        switch (type) {
        case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'p': integer(s, type); break;
        case 'e': case 'E': case 'f': case 'g': case 'G': floating(s, type); break;
        case 'c': case 'C': character(s, type); break;
        case 's': case 'S': string(s, type); break;
        case 'n':
            // Taking the argument keeps the later conversions lined up with theirs.
            if (int32())
                finding(FindingKind::PercentN, 0, "%n (" + where() + ") is refused: nothing written");
            break;
        // Width and flags are dropped here: "%5%" writes a single %. Letters not listed above,
        // such as F and a, also land here and take no argument.
        default: out_.put(type);
        }
    }

    void field(const Conversion& s, std::string_view prefix, std::string_view body)
    {
        const std::int64_t length = std::int64_t(prefix.size() + body.size());
        // The prefix counts towards the width. Spaces go before it but zeros after it, so -42 in
        // width 6 with the 0 flag is "-", "000", "42". Left overrides Zero.
        const std::int64_t pad = s.width > length ? s.width - length : 0;
        if (!(s.flags & (Left | Zero))) out_.put(' ', pad);
        out_.put(prefix);
        if ((s.flags & Zero) && !(s.flags & Left)) out_.put('0', pad);
        out_.put(body);
        if (s.flags & Left) out_.put(' ', pad);
    }

    std::string_view sign(bool negative, const Conversion& s) const
    {
        if (negative) return "-";
        if (s.flags & Plus) return "+";
        if (s.flags & Space) return " ";
        return "";
    }

    void integer(Conversion s, char type)
    {
        const bool isSigned = type == 'd' || type == 'i';
        std::uint64_t magnitude = 0;
        bool negative = false;
        if (s.is64) {
            const auto v = int64();
            if (!v) return;
            magnitude = *v;
        } else {
            const auto v = int32();
            if (!v) return;
            // The cast to 16 bits drops the upper half, then the signed types extend the sign:
            // 0xFFFF is -1 for %hd and 65535 for %hu.
            if (s.isShort)
                magnitude = isSigned ? std::uint64_t(std::int64_t(std::int16_t(*v))) : std::uint16_t(*v);
            else
                magnitude = isSigned ? std::uint64_t(std::int64_t(std::int32_t(*v))) : *v;
        }
        if (isSigned && std::int64_t(magnitude) < 0) {
            negative = true;
            // Unsigned negation also holds for the lowest 64-bit value, whose magnitude 2^63 has
            // no signed form.
            magnitude = 0 - magnitude;
        }
        if (type == 'p') s.precision = 8;
        // At least one digit by default, so 0 prints as "0". An explicit precision of 0 leaves a
        // zero value with an empty body. Any explicit precision also cancels the 0 flag.
        std::int32_t precision = 1;
        if (s.precision >= 0) {
            s.flags &= ~Zero;
            precision = std::min(s.precision, kMaxPrecision);
        }
        const unsigned radix = type == 'o' ? 8 : (type == 'x' || type == 'X' || type == 'p') ? 16 : 10;
        const char* digitChars = type == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        std::string body;
        // Digits come out lowest first, and the padding and octal zero are appended at that end;
        // the reverse below puts all in reading order.
        for (std::uint64_t v = magnitude; v != 0; v /= radix) body.push_back(digitChars[v % radix]);
        if (std::int32_t(body.size()) < precision) body.append(std::size_t(precision) - body.size(), '0');
        // back() is the leading digit at this point, so a zero already added by the precision is
        // not doubled: 8 gives "010" with or without a precision of 3.
        if (type == 'o' && (s.flags & Alternate) && (body.empty() || body.back() != '0')) body.push_back('0');
        std::reverse(body.begin(), body.end());
        std::string_view prefix;
        if (isSigned)
            prefix = sign(negative, s);
        else if ((s.flags & Alternate) && magnitude != 0 && radix == 16)
            prefix = type == 'x' ? "0x" : "0X";
        field(s, prefix, body);
    }

    void floating(const Conversion& s, char type)
    {
        const auto v = float64();
        if (!v) return;
        std::int32_t precision = s.precision < 0 ? 6 : std::min(s.precision, kMaxPrecision);
        const Digits d = digitsOf(*v);
        const bool alternate = s.flags & Alternate;
        std::string body;
        switch (type) {
        case 'f': fixedBody(d, precision, alternate, body); break;
        case 'e': case 'E': exponentBody(d, precision, alternate, type == 'E', body); break;
        default: generalBody(d, precision == 0 ? 1 : precision, alternate, type == 'G', body);
        }
        field(s, sign(d.negative, s), body);
    }

    // A wide character as the "C" locale converts it: U+0000..U+00FF to that byte.
    bool narrowed(char16_t unit, std::string& body, std::string_view conversion)
    {
        if (unit <= 0xFF) {
            body.push_back(char(unit));
            return true;
        }
        char code[8];
        std::snprintf(code, sizeof code, "U+%04X", unsigned(unit));
        // This finding does not stop the formatting; the caller decides what the false return
        // means.
        finding(FindingKind::UnconvertibleWide, unit,
                std::string(conversion) + " (" + where() + ") holds " + code +
                    ", which the \"C\" locale cannot convert: nothing written for it");
        return false;
    }

    void character(const Conversion& s, char type)
    {
        const bool wide = s.isLong || s.wide || (type == 'C' && !s.isShort);
        const auto v = int32();
        if (!v) return;
        std::string body;
        if (!wide)
            body.push_back(char(*v & 0xFF));
        else if (!narrowed(char16_t(*v & 0xFFFF), body, "a wide character"))
            return;  // the runtime writes nothing, padding neither
        field(s, "", body);
    }

    void string(const Conversion& s, char type)
    {
        const bool wide = s.isLong || s.wide || (type == 'S' && !s.isShort);
        const auto address = int32();
        if (!address) return;
        const std::uint32_t precision = s.precision < 0 ? UINT32_MAX : std::uint32_t(s.precision);
        // The source is asked for no more than the precision allows, so "%.3s" works on three
        // bytes with no terminator.
        const std::uint32_t bound = std::min(precision, options_.stringBound);
        const char* what = wide ? "a wide string" : "a string";
        auto unreadable = [&] {
            finding(FindingKind::UnreadableString, *address,
                    std::string(what) + " (" + where() + ") at " + hex32(*address) +
                        " cannot be read: formatting stopped there");
        };
        bool terminated = true;
        std::string body;
        if (*address == 0) {
            body = std::string("(null)").substr(0, std::min<std::uint32_t>(precision, 6));
        } else if (!wide) {
            StringRead read = arguments_.narrowString(*address, bound);
            if (!read.readable) return unreadable();
            body = std::move(read.bytes);
            body.resize(std::min<std::size_t>(body.size(), bound));
            // Reaching the precision is a regular end of the string. Only a cut made by
            // stringBound counts as unterminated.
            terminated = read.terminated || body.size() >= precision;
        } else {
            // The runtime measures the string before it converts a character of it.
            WideStringRead read = arguments_.wideString(*address, bound);
            if (!read.readable) return unreadable();
            read.units.resize(std::min<std::size_t>(read.units.size(), bound));
            terminated = read.terminated || read.units.size() >= precision;
            for (char16_t unit : read.units)
                if (!narrowed(unit, body, "a wide string")) {
                    // The characters converted before this one are still written and padded below,
                    // and the walk goes on; only the return value becomes -1.
                    result_.failed = true;  // the runtime stops the string there and returns -1
                    break;
                }
        }
        if (!terminated)
            finding(FindingKind::UnterminatedString, *address,
                    std::string(what) + " (" + where() + ") at " + hex32(*address) + " has no terminator within " +
                        std::to_string(bound) + (wide ? " characters" : " bytes") + ": cut there");
        field(s, "", body);
    }

    std::string_view format_;
    ArgumentSource& arguments_;
    const FormatOptions& options_;
    FormatResult& result_;
    Output out_;
    // Index of the next character to read; start_ keeps the current conversion's '%' for the
    // findings.
    std::size_t at_ = 0;
    std::size_t start_ = 0;
    std::uint32_t argument_ = 0;
};

}  // namespace

FormatResult format(std::string_view format, ArgumentSource& arguments, const FormatOptions& options)
{
    FormatResult result;
    Formatter(format, arguments, options, result).run();
    return result;
}

namespace {

std::int32_t returned(const FormatResult& r)
{
    return r.failed || r.stopped || r.length > INT_MAX ? -1 : std::int32_t(r.length);
}

}  // namespace

BufferStore sprintfStore(const FormatResult& r)
{
    return {std::uint32_t(r.text.size()), true, returned(r)};
}

BufferStore countedStore(const FormatResult& r, std::uint32_t count)
{
    // Compared by length, since text may have been cut at the limit. With count 5, "abcd" gets its
    // NUL and returns 4, "abcde" gets none and returns 5, and "abcdef" stores five bytes and
    // returns -1.
    if (r.length < std::int64_t(count)) return {std::uint32_t(r.text.size()), true, returned(r)};
    const auto bytes = std::uint32_t(std::min<std::size_t>(r.text.size(), count));
    if (r.length == std::int64_t(count)) return {bytes, false, returned(r)};
    return {bytes, false, -1};
}

BufferStore c99Store(const FormatResult& r, std::uint32_t count)
{
    // Handled apart because count - 1 would wrap to the largest value. With count 5, "abcdef"
    // stores "abcd" and a NUL and returns 6.
    if (count == 0) return {0, false, returned(r)};
    return {std::uint32_t(std::min<std::size_t>(r.text.size(), count - 1)), true, returned(r)};
}

std::int32_t printfReturn(const FormatResult& r)
{
    return returned(r);
}

}  // namespace gaugebench::msvcrt
