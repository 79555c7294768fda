// Semantic-version precedence on random triples: a total order (antisymmetric, transitive,
// equality consistent), blind to build metadata, and the written form reads back as the same
// version. Versions are built from parts, so most triples are valid and many of them tie.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <compare>

#include "fuzz_support.hpp"
#include "shell/updater/semver.hpp"

using namespace pelmo;
using shell::updater::SemVer;

namespace {

std::string identifier(FuzzedDataProvider& in, bool numeric_allowed_leading_zero) {
    static constexpr std::string_view kChars = "0123456789abAZz-";
    if (in.ConsumeBool()) {
        // A number: small ones tie often, long ones exceed 64 bits.
        std::string digits = std::to_string(in.ConsumeIntegralInRange<unsigned>(0, 12));
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
            if (digits == "0") digits = "1";
            digits += std::string(in.ConsumeIntegralInRange<int>(1, 25), '9');
        }
        if (numeric_allowed_leading_zero && in.ConsumeBool()) digits.insert(0, "0");
        return digits;
    }
    std::string word;
    const int length = in.ConsumeIntegralInRange<int>(1, 4);
    for (int i = 0; i < length; ++i) word += kChars[in.ConsumeIntegralInRange<std::size_t>(0, kChars.size() - 1)];
    // A word of digits only would be a number; one with a leading zero would not be valid.
    if (word.find_first_not_of("0123456789") == std::string::npos) word += 'x';
    return word;
}

SemVer version(FuzzedDataProvider& in) {
    SemVer v;
    v.major = in.ConsumeIntegralInRange<std::uint64_t>(0, 2);
    v.minor = in.ConsumeIntegralInRange<std::uint64_t>(0, 2);
    v.patch = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 2) : in.ConsumeIntegral<std::uint64_t>();
    const int pre = in.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < pre; ++i) v.pre.push_back(identifier(in, false));
    const int build = in.ConsumeIntegralInRange<int>(0, 2);
    for (int i = 0; i < build; ++i) v.build += (i ? "." : "") + identifier(in, true);
    return v;
}

int sign(std::strong_ordering order) { return order < 0 ? -1 : order > 0 ? 1 : 0; }

std::string both(const SemVer& a, const SemVer& b) { return a.to_string() + " | " + b.to_string(); }

void check_round_trip(const SemVer& v, bool with_v) {
    const std::string written = (with_v ? "v" : "") + v.to_string();
    auto back = shell::updater::parse_semver(written);
    fuzz::check(back.ok(), "a written version parses", written);
    fuzz::check(back->to_string() == v.to_string() && *back == v, "a written version reads back as itself", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::array<SemVer, 3> v{version(in), version(in), version(in)};
    for (const auto& one : v) check_round_trip(one, in.ConsumeBool());

    for (const auto& a : v) {
        fuzz::check(sign(a <=> a) == 0, "a version equals itself", a.to_string());
        SemVer rebuilt = a;
        rebuilt.build = a.build.empty() ? "b1" : "";
        fuzz::check(sign(a <=> rebuilt) == 0, "build metadata plays no part", both(a, rebuilt));
        for (const auto& b : v) {
            fuzz::check(sign(a <=> b) == -sign(b <=> a), "the order is antisymmetric", both(a, b));
            fuzz::check((a == b) == (sign(a <=> b) == 0), "equality agrees with the order", both(a, b));
            for (const auto& c : v) {
                const int ab = sign(a <=> b), bc = sign(b <=> c), ac = sign(a <=> c);
                // a <= b <= c gives a <= c, and a < c when either step is strict.
                if (ab <= 0 && bc <= 0)
                    fuzz::check(ab + bc == 0 ? ac == 0 : ac < 0, "the order is transitive",
                                both(a, b) + " | " + c.to_string());
            }
        }
    }

    // Whatever text is left: a version it parses as writes a text that parses the same.
    const std::string rest = in.ConsumeRemainingBytesAsString();
    if (auto parsed = shell::updater::parse_semver(rest)) check_round_trip(*parsed, false);
    return 0;
}
