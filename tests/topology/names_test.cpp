// UTF-16 names, the two-step name reads of the hub requests and string properties.
#include <gtest/gtest.h>

#include "topology/names.h"

namespace orva::test {
namespace {

using namespace topology;

// Checks how name bytes from the driver become UTF-8 text, how the three name reads size their
// requests, and that string properties are refused by type. The byte helpers build inputs and
// expected buffers. A Driver hands out through io() a function that plays the hub driver and logs
// the requests made through it, so a test runs a read first and then compares the text, the logged
// sizes and the input bytes.
std::vector<uint8_t> bytes(std::initializer_list<int> b) {
    std::vector<uint8_t> v;
    for (int x : b) v.push_back(static_cast<uint8_t>(x));
    return v;
}

// Low byte first and no NUL at the end: u"A" gives 41 00. A caller that needs a terminator puts it
// in the string, as Driver does.
std::vector<uint8_t> utf16(const std::u16string& s) {
    std::vector<uint8_t> v;
    for (char16_t c : s) {
        v.push_back(static_cast<uint8_t>(c & 0xFF));
        v.push_back(static_cast<uint8_t>(c >> 8));
    }
    return v;
}

TEST(BytesToString, DecodesUtf16AndTrimsNuls) {
    struct Row {
        std::vector<uint8_t> in;
        std::string want;
    };
    // Strings with inner NULs pass their length, since the plain constructor would stop at the
    // first NUL. Some expected texts are split in two literals because a hex escape takes all hex
    // digits after it: "\xBFA" would be read as one escape.
    for (const Row& row : std::vector<Row>{
             {{}, ""},
             {utf16(u"USB#ROOT_HUB30"), "USB#ROOT_HUB30"},
             {utf16(std::u16string(u"\0\0Hub\0\0\0", 8)), "Hub"},
             {utf16(std::u16string(u"A\0B", 3)), std::string("A\0B", 3)},   // only the ends are trimmed
             {utf16(std::u16string(u"\0\0", 2)), ""},
             {bytes({0xFF, 0xFE, 'A', 0}), "\xEF\xBB\xBF" "A"},             // a byte-order mark is a character
             {bytes({0xB0, 0x00, 'C', 0}), "\xC2\xB0" "C"},
             {bytes({0x3D, 0xD8, 0x00, 0xDE}), "\xF0\x9F\x98\x80"},         // surrogate pair
             {bytes({0x00, 0xD8, 'x', 0}), "\xEF\xBF\xBD" "x"},             // lone surrogate
             {bytes({'A', 0, 'B'}), "A"},                                   // odd last byte
         }) {
        EXPECT_EQ(BytesToString(row.in), row.want);
    }
}

// A driver that knows one name per control code and answers like the hub driver:
// the announced length counts the whole answer structure.
struct Driver {
    explicit Driver(std::u16string n) : name(std::move(n)) {}
    std::u16string name;
    std::vector<std::pair<uint32_t, size_t>> requests;  // code, output size
    // Copies, because the input span need not outlive the call.
    std::vector<std::vector<uint8_t>> inputs;
    // 0 means the true length is announced, so an announced length of 0 can't be played with this
    // field.
    uint32_t lengthOverride = 0;
    bool fail = false;

    // The function holds a pointer to this Driver, which must stay alive and in place while the
    // function is used. Requests are logged before the failure check, so failed ones count too.
    IoControl io() {
        return [this](uint32_t code, std::span<const uint8_t> in, size_t outSize) -> Result<std::vector<uint8_t>> {
            requests.emplace_back(code, outSize);
            inputs.emplace_back(in.begin(), in.end());
            if (fail) return Error::make("The device does not recognize the command.");
            // The root hub answer is length then name; the other two start with the port number,
            // which moves the length to 4 and the name to 8.
            size_t header = code == kIoctlGetRootHubName ? 4 : 8;
            size_t lenAt = code == kIoctlGetRootHubName ? 0 : 4;
            std::vector<uint8_t> out(outSize, 0);
            // Echoes the port into the answer. The output must be at least as long as the input,
            // and long enough for the length field written below.
            std::copy(in.begin(), in.end(), out.begin());
            auto body = utf16(name + u'\0');
            uint32_t len = lengthOverride ? lengthOverride : static_cast<uint32_t>(header + body.size());
            for (int i = 0; i < 4; ++i) out[lenAt + i] = static_cast<uint8_t>(len >> (8 * i));
            // The name is cut at the buffer's end while the length above stays complete. A 10-byte
            // request thus gets one character and the size needed for the second request.
            for (size_t i = 0; i < body.size() && header + i < outSize; ++i) out[header + i] = body[i];
            return out;
        };
    }
};

TEST(NameReads, TwoRequestsEach) {
    Driver root{u"USB#ROOT_HUB30#4&2f9b&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}"};
    EXPECT_EQ(*readRootHubName(root.io()), "USB#ROOT_HUB30#4&2f9b&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}");
    size_t l = 4 + 2 * (root.name.size() + 1);
    // The first request has room for the 4-byte length and one character. The second adds 4 spare
    // bytes to the announced length; the reads below add 10 and 8, so each size is checked
    // separately.
    EXPECT_EQ(root.requests, (std::vector<std::pair<uint32_t, size_t>>{{0x220408, 6}, {0x220408, l + 4}}));

    Driver key{u"{36fc9e60-c465-11cf-8056-444553540000}\\0012"};
    EXPECT_EQ(*readDriverKeyName(key.io(), 3), "{36fc9e60-c465-11cf-8056-444553540000}\\0012");
    l = 8 + 2 * (key.name.size() + 1);
    EXPECT_EQ(key.requests, (std::vector<std::pair<uint32_t, size_t>>{{0x220420, 10}, {0x220420, l + 10}}));
    EXPECT_EQ(key.inputs[0], bytes({3, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The second request grows only the output; the input stays at the same ten bytes.
    EXPECT_EQ(key.inputs[1], key.inputs[0]);

    Driver hub{u"USB#VID_0424&PID_2514#OH1.16-1234#{f18a0e88-c30c-11d0-8815-00a0c906bed8}"};
    EXPECT_EQ(*readHubName(hub.io(), 258), "USB#VID_0424&PID_2514#OH1.16-1234#{f18a0e88-c30c-11d0-8815-00a0c906bed8}");
    l = 8 + 2 * (hub.name.size() + 1);
    EXPECT_EQ(hub.requests, (std::vector<std::pair<uint32_t, size_t>>{{0x220414, 10}, {0x220414, l + 8}}));
    // 258 is 0x0102, so the bytes 2, 1 show that the port goes out low byte first and isn't cut to
    // one byte.
    EXPECT_EQ(hub.inputs[0], bytes({2, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(NameReads, HubNameLengthsAndFailures) {
    Driver two{u""};
    two.lengthOverride = 2;  // the smallest length: the 10-byte buffer again
    EXPECT_EQ(*readHubName(two.io(), 1), "");
    EXPECT_EQ(two.requests.back().second, 10u);

    Driver one{u"x"};
    one.lengthOverride = 1;
    EXPECT_FALSE(readHubName(one.io(), 1));
    // The length is refused straight after the first answer, before a second request is sent.
    EXPECT_EQ(one.requests.size(), 1u);

    Driver huge{u"x"};
    huge.lengthOverride = 0xFFFFFFFF;  // never allocated
    // The check has to come before the spare bytes are added: in 32 bits, 4294967295 + 8 wraps to
    // 7 and would look like a small buffer.
    for (auto r : {readHubName(huge.io(), 1), readDriverKeyName(huge.io(), 1), readRootHubName(huge.io())}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "name length 4294967295 out of range");
    }

    Driver broken{u"x"};
    broken.fail = true;
    auto r = readDriverKeyName(broken.io(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The device does not recognize the command.");

    // Two bytes can't hold the 4-byte length, so the size of the answer must be checked before the
    // length is read.
    IoControl shortAnswer = [](uint32_t, std::span<const uint8_t>, size_t) -> Result<std::vector<uint8_t>> {
        return std::vector<uint8_t>{1, 0};
    };
    EXPECT_EQ(readRootHubName(shortAnswer).error().message(), "short answer of 2 bytes");
}

TEST(StringProperty, OnlyTextIsTaken) {
    EXPECT_EQ(*stringProperty(18, utf16(u"USB\\VID_0483&PID_A364\\100234")), "USB\\VID_0483&PID_A364\\100234");
    // The bytes are valid UTF-16, so only the type can cause the refusal.
    auto r = stringProperty(17, utf16(u"x"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == ErrUnexpectedPropertyType());
    EXPECT_EQ(r.error().message(), "unexpected proterty type returned");
}

}  // namespace
}  // namespace orva::test
