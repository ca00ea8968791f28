// ASDU conversion both ways: worked conversions, one case per row of each
// dispatch table, and the frames that must be refused rather than cut.
#include "protocols/conv101_testkit.h"

namespace {

using namespace conv101_kit;

// A variable FT1.2 frame from the device with C = 0x53 (PRM 1, FCB, FCV,
// user data) around an ASDU.
bytes device_frame(const bytes& asdu, uint8_t control = 0x53)
{
    bytes f = {0x68, 0, 0, 0x68, control};
    for (int i = 0; i < CONV101_params.addlen; ++i) f.push_back(static_cast<uint8_t>(CONV101_params.lkaddr >> (8 * i)));
    f.insert(f.end(), asdu.begin(), asdu.end());
    const uint8_t l = static_cast<uint8_t>(f.size() - 4);
    f[1] = f[2] = l;
    f.push_back(ft12_sum(f.data() + 4, l));
    f.push_back(0x16);
    return f;
}

// An I-format APDU from the network with N(S) 0 and N(R) 0.
bytes network_apdu(const bytes& asdu)
{
    bytes f = {0x68, static_cast<uint8_t>(asdu.size() + 4), 0, 0, 0, 0};
    f.insert(f.end(), asdu.begin(), asdu.end());
    return f;
}

TEST_F(Conv101, WorkedConversions)
{
    struct {
        const char* name;
        conv101_params_rec params;
        bool from_net;
        const char* in;
        const char* to_ser;
        const char* to_net;
    } cases[] = {
        {"two single points, spontaneous", builtin_params, false,
         "68 0F 0F 68 53 01 00 01 02 03 00 01 00 01 00 01 02 00 00 5F 16", "10 00 01 00 01 16",
         "68 12 00 00 00 00 01 02 03 00 01 00 01 00 00 01 02 00 00 00"},
        {"single command, activation", builtin_params, true, "68 0E 02 00 04 00 2D 01 06 00 01 00 01 60 00 81",
         "68 0C 0C 68 43 01 00 2D 01 06 00 01 00 01 60 81 5B 16", ""},
        {"one-octet cause and common address", {1, 2, 1, 1, 2, 2, 2, 3, 0}, false,
         "68 0A 0A 68 53 01 00 03 01 03 05 0A 00 02 6C 16", "10 00 01 00 01 16",
         "68 0E 00 00 00 00 03 01 03 00 05 00 0A 00 00 02"},
        {"originator address travels in the cause", builtin_params, false,
         "68 0C 0C 68 53 01 00 03 01 03 01 01 00 0A 00 02 69 16", "10 00 01 00 01 16",
         "68 0E 00 00 00 00 03 01 03 01 01 00 0A 00 00 02"},
        {"negative activation confirmation, test bit, originator 3", builtin_params, false,
         "68 0C 0C 68 53 01 00 2D 01 C7 03 01 00 01 60 81 2F 16", "10 00 01 00 01 16",
         "68 0E 00 00 00 00 2D 01 C7 03 01 00 01 60 00 81"},
        {"command in test mode from originator 5", builtin_params, true,
         "68 0E 00 00 00 00 2D 01 86 05 01 00 01 60 00 81", "68 0C 0C 68 43 01 00 2D 01 86 05 01 00 01 60 81 E0 16",
         ""},
        {"interrogation confirmation: answered only", builtin_params, false,
         "68 0C 0C 68 53 01 00 64 01 07 00 01 00 00 00 14 D5 16", "10 00 01 00 01 16", ""},
        {"interrogation termination: answered and sent", builtin_params, false,
         "68 0C 0C 68 53 01 00 64 01 0A 00 01 00 00 00 14 D8 16", "10 00 01 00 01 16",
         "68 0E 00 00 00 00 64 01 0A 00 01 00 00 00 00 14"},
        {"test command: header only", builtin_params, false,
         "68 0D 0D 68 53 01 00 68 01 07 00 01 00 00 00 AA 55 C4 16", "10 00 01 00 01 16",
         "68 0E 00 00 00 00 68 01 07 00 01 00 00 00 00 00"},
        {"user data without reply", builtin_params, false,
         "68 0C 0C 68 54 01 00 64 01 0A 00 01 00 00 00 14 D9 16", "", ""},
        // The fault record keeps the device's header and its 10-octet items;
        // only the addresses of the second list grow.
        {"fault record, two-octet values", {1, 2, 1, 1, 2, 2, 2, 3, 0}, false,
         "68 1D 1D 68 53 01 00 2A 01 03 05 01 07 00 01 02 03 04 05 06 07 08 09 02 09 0A 00 11 22 0B 00 33 44 86 16",
         "10 00 01 00 01 16",
         "68 20 00 00 00 00 2A 01 03 05 01 07 00 01 02 03 04 05 06 07 08 09 02 09 0A 00 00 11 22 0B 00 00 33 44"},
        {"fault record, four-octet value", builtin_params, false,
         "68 13 13 68 53 01 00 2A 01 03 00 01 00 00 01 01 01 05 00 AA BB CC DD 99 16", "10 00 01 00 01 16",
         "68 15 00 00 00 00 2A 01 03 00 01 00 00 01 01 01 05 00 00 AA BB CC DD"},
        {"read parameters, prefix only: unchanged", builtin_params, true, "68 0C 00 00 00 00 CA 01 06 00 01 00 11 22",
         "68 0B 0B 68 43 01 00 CA 01 06 00 01 00 11 22 49 16", ""},
        {"read parameters with addresses", builtin_params, true,
         "68 12 00 00 00 00 CA 02 06 00 01 00 11 22 01 02 00 03 04 00",
         "68 0F 0F 68 43 01 00 CA 02 06 00 01 00 11 22 01 02 03 04 54 16", ""},
        {"write parameters: S-format first, items re-sized", builtin_params, true,
         "68 1F 00 00 00 00 CB 02 06 00 01 00 AA BB CC 01 00 00 26 04 01 02 03 04 02 00 00 26 04 05 06 07 08",
         "68 1C 1C 68 43 01 00 CB 02 06 00 01 00 AA BB CC 01 00 26 04 01 02 03 04 02 00 26 04 05 06 07 08 C4 16",
         "68 04 01 00 00 00"},
    };
    for (const auto& c : cases) {
        CONV101_params = c.params;
        CONV101_send_seq = CONV101_recv_seq = 0;
        if (c.from_net)
            net_in(hex(c.in));
        else
            serial_in(hex(c.in));
        EXPECT_EQ(serial_out(), c.to_ser) << c.name;
        EXPECT_EQ(net_out(), c.to_net) << c.name;
        EXPECT_EQ(CONV101_send_seq, std::string(c.to_net).starts_with("68 04") || !*c.to_net ? 0u : 1u) << c.name;
        EXPECT_EQ(CONV101_recv_seq, c.from_net ? 1u : 0u) << c.name;
    }
}

TEST_F(Conv101, EndOfInitialisationResetsCounters)
{
    CONV101_send_seq = 40;
    CONV101_recv_seq = 50;
    net_in(hex("68 0E 02 00 04 00 46 01 04 00 01 00 00 00 00 00"));
    EXPECT_EQ(net_out(), "68 04 01 00 00 00");
    EXPECT_EQ(serial_out(), "");
    EXPECT_EQ(CONV101_send_seq, 0u);
    EXPECT_EQ(CONV101_recv_seq, 1u);
    serial_in(hex("68 0F 0F 68 53 01 00 01 02 03 00 01 00 01 00 01 02 00 00 5F 16"));
    EXPECT_EQ(net_out(), "68 12 00 00 02 00 01 02 03 00 01 00 01 00 00 01 02 00 00 00");
}

TEST_F(Conv101, DeviceFrameControlField)
{
    // FC 1 with PRM: logged, nothing sent; PRM 0: silently ignored.
    serial_in(device_frame(hex("64 01 0A 00 01 00 00 00 00 14"), 0x41));
    serial_in(device_frame(hex("64 01 0A 00 01 00 00 00 00 14"), 0x03));
    EXPECT_EQ(serial_out(), "");
    EXPECT_EQ(net_out(), "");
    EXPECT_TRUE(logged("can't deal this type (100)"));
    // FC 2, the test function of link, is confirmed and crosses nowhere.
    serial_in(device_frame(hex("64 01 0A 00 01 00 00 00 00 14"), 0x72));
    EXPECT_EQ(serial_out(), "10 00 01 00 01 16");
    EXPECT_EQ(net_out(), "");
}

// User data that is not converted still gets the link-layer answer: a
// station left without it repeats the frame and resets its link.
TEST_F(Conv101, UnconvertedUserDataIsConfirmedAndLogged)
{
    struct {
        const char* name;
        const char* asdu;
        const char* log;
    } cases[] = {
        {"measured value, short float with time tag (TI 36)",
         "24 01 03 00 01 00 01 40 00 00 80 3F 00 00 00 0A 0C 12 0C 1A", "(1)not converted: TI 36 cause 3"},
        {"single command with a cause in none of its rows", "2D 01 03 00 01 00 01 60 81",
         "(1)not converted: TI 45 cause 3"},
        {"negative confirmation of an unknown cause", "2D 01 7F 00 01 00 01 60 81", "(1)not converted: TI 45 cause 63"},
        {"ASDU shorter than its header", "01 01 03", "asdu short or overrun"},
    };
    for (const auto& c : cases) {
        std::FILE* f = std::fopen(root.path("/var/log/messages").c_str(), "w");
        if (f) std::fclose(f);
        serial_in(device_frame(hex(c.asdu)));
        EXPECT_EQ(serial_out(), "10 00 01 00 01 16") << c.name;
        EXPECT_EQ(net_out(), "") << c.name;
        EXPECT_TRUE(logged(c.log)) << c.name << "\n" << root.messages();
    }
}

// What a device frame of a row's TI and cause should carry: one object of
// the row's shape, so that the converted ASDU is one octet longer than the
// device's (one address grows from 2 to 3 octets) except for the header-only
// shape, which keeps the length.
bytes body101(unsigned ti, conv101_to104 shape)
{
    switch (shape) {
    case conv101_to104::points: {
        size_t e = (ti == 1 || ti == 3) ? 1 : (ti == 30 || ti == 31) ? 8 : (ti == 9 || ti == 11) ? 3 : 5;
        bytes b = {0x07, 0x00};
        b.resize(2 + e, 0x5A);
        return b;
    }
    case conv101_to104::fault: return hex("00 01 01 09 21 00 34 12");  // p 0, q 1, y 9, one item
    case conv101_to104::params: return hex("AA BB CC 05 00 26 01 77");
    default: return hex("07 00 81");
    }
}

TEST_F(Conv101, EveryRowFromTheDevice)
{
    for (const conv101_row101& row : CONV101_rows101) {
        for (uint8_t ti : row.ti) {
            if (!ti) break;
            for (uint8_t cause : row.cause) {
                if (!cause) break;
                // The T and P/N bits and an originator address do not change
                // the row; they cross in the cause field.
                for (uint8_t flags : {0x00, 0xC0}) {
                    const std::string what = "TI " + std::to_string(ti) + " cause " + std::to_string(cause | flags);
                    bytes asdu = {ti, 0x01, static_cast<uint8_t>(cause | flags), static_cast<uint8_t>(flags ? 7 : 0),
                                  0x34, 0x12};
                    const bytes body = body101(ti, row.shape);
                    asdu.insert(asdu.end(), body.begin(), body.end());
                    CONV101_send_seq = 0;
                    serial_in(device_frame(asdu));

                    // A row without an answer gets the plain ACK all the same.
                    const char* answer = row.answer == conv101_answer::ack_dir ? "10 80 01 00 81 16" : "10 00 01 00 01 16";
                    EXPECT_EQ(serial_out(), answer) << what;
                    const bytes out = hex(net_out());
                    if (row.shape == conv101_to104::nothing) {
                        EXPECT_TRUE(out.empty()) << what;
                        continue;
                    }
                    const size_t want = asdu.size() + (row.shape == conv101_to104::header ? 0 : 1);
                    ASSERT_EQ(out.size(), 6 + want) << what;
                    EXPECT_EQ(out[1], want + 4) << what;
                    EXPECT_EQ(text(bytes(out.begin() + 6, out.begin() + 12)), text(asdu).substr(0, 17)) << what;
                    EXPECT_EQ(CONV101_send_seq, 1u) << what;
                    // The same TI with a cause in none of its rows is confirmed
                    // and crosses nowhere.
                    asdu[2] = 0x3F;
                    serial_in(device_frame(asdu));
                    EXPECT_EQ(serial_out(), "10 00 01 00 01 16") << what;
                    EXPECT_EQ(net_out(), "") << what;
                }
            }
        }
    }
}

bytes body104(conv101_to101 shape, uint8_t second_after_addr)
{
    switch (shape) {
    case conv101_to101::addr_list: return hex("11 22 05 00 00");
    case conv101_to101::params: return hex("AA BB CC 05 00 00 26 01 77");
    default: return bytes{0x07, 0x00, 0x00, 0x81, second_after_addr};
    }
}

TEST_F(Conv101, EveryRowFromTheNetwork)
{
    for (const conv101_row104& row : CONV101_rows104) {
        for (uint8_t ti : row.ti) {
            if (!ti) break;
            std::vector<uint8_t> causes(row.cause, row.cause + 8);
            std::erase(causes, 0);
            if (causes.empty()) causes = {3};  // any cause
            for (uint8_t cause : causes) {
                // The T and P/N bits and an originator address (flags 0xC0)
                // cross in the cause field and change nothing else.
                const struct {
                    uint8_t nine, flags;
                } variants[] = {{0, 0}, {9, 0}, {0, 0xC0}};
                for (const auto [nine, flags] : variants) {
                    if (nine && row.after != conv101_after::s_if_9) continue;
                    const std::string what = "TI " + std::to_string(ti) + " cause " + std::to_string(cause | flags);
                    const uint8_t vsq = row.sq == conv101_sq::one ? 0x81 : 0x01;
                    bytes asdu = {ti, vsq, static_cast<uint8_t>(cause | flags), static_cast<uint8_t>(flags ? 7 : 0),
                                  0x34, 0x12};
                    const bytes body = body104(row.shape, nine);
                    asdu.insert(asdu.end(), body.begin(), body.end());
                    CONV101_send_seq = 0;
                    CONV101_recv_seq = 5;
                    net_in(network_apdu(asdu));

                    std::string before_ser, before_net, after_net;
                    if (row.before == conv101_before::ack_dir) before_ser = "10 80 01 00 81 16";
                    if (row.before == conv101_before::s_apdu) before_net = "68 04 01 00 0A 00";
                    // N(R) without this APDU; end of initialisation has zeroed it.
                    if (row.after == conv101_after::s_apdu) after_net = "68 04 01 00 00 00";
                    if (nine) after_net = "68 04 01 00 0A 00";
                    const bytes ser = hex(serial_out());
                    EXPECT_EQ(text(hex(net_out())), before_net + after_net) << what;
                    EXPECT_EQ(CONV101_recv_seq, row.before == conv101_before::reset_seq ? 1u : 6u) << what;
                    const bytes pre = hex(before_ser);
                    ASSERT_GE(ser.size(), pre.size()) << what;
                    EXPECT_TRUE(std::equal(pre.begin(), pre.end(), ser.begin())) << what;
                    const bytes frame(ser.begin() + static_cast<long>(pre.size()), ser.end());
                    if (row.shape == conv101_to101::nothing) {
                        EXPECT_TRUE(frame.empty()) << what;
                        continue;
                    }
                    const size_t want = asdu.size() - (row.shape == conv101_to101::unchanged ? 0 : 1);
                    ASSERT_EQ(frame.size(), 6 + 3 + want) << what;
                    EXPECT_EQ(text(bytes(frame.begin(), frame.begin() + 7)),
                              text(bytes{0x68, static_cast<uint8_t>(want + 3), static_cast<uint8_t>(want + 3), 0x68,
                                         0x43, 0x01, 0x00}))
                        << what;
                    EXPECT_EQ(text(bytes(frame.begin() + 7, frame.begin() + 13)), text(asdu).substr(0, 17)) << what;
                    if (row.sq != conv101_sq::any) {
                        asdu[1] ^= 0x80;  // the other SQ converts nothing
                        net_in(network_apdu(asdu));
                        if (row.sq == conv101_sq::zero) {
                            EXPECT_NE(serial_out(), "") << what;
                        } else {
                            EXPECT_EQ(serial_out(), "") << what;
                        }
                        net_out();
                    }
                    if (row.cause[0]) {
                        asdu[2] = 0x3F;
                        net_in(network_apdu(asdu));
                        EXPECT_EQ(serial_out() + net_out(), "") << what;
                    }
                }
            }
        }
    }
}

// Addresses never lose octets: a value that does not fit the target field
// would name another object or station.
TEST_F(Conv101, AddressThatDoesNotFitIsRefused)
{
    struct {
        const char* name;
        conv101_params_rec params;
        bool from_net;
        const char* asdu;
    } cases[] = {
        {"object address above 0xFFFF", builtin_params, true, "2D 01 06 00 01 00 01 00 01 81"},
        {"common address above 0xFF", {1, 2, 2, 1, 2, 2, 2, 3, 0}, true, "2D 01 06 00 00 01 01 00 00 81"},
        {"address in the write list", builtin_params, true, "CB 01 06 00 01 00 AA BB CC 01 00 01 26 01 77"},
        {"address in the read list", builtin_params, true, "CA 01 06 00 01 00 11 22 01 00 01"},
        {"object address of the device", {1, 2, 2, 2, 3, 2, 2, 2, 0}, false, "2D 01 07 00 01 00 01 00 01 81"},
        {"point address of the device", {1, 2, 2, 2, 3, 2, 2, 2, 0}, false,
         "01 02 03 00 01 00 01 00 00 01 02 00 01 00"},
        {"common address of the device", {1, 2, 2, 2, 2, 2, 1, 3, 0}, false, "01 01 03 00 01 01 01 00 01"},
    };
    for (const auto& c : cases) {
        CONV101_params = c.params;
        std::FILE* f = std::fopen(root.path("/var/log/messages").c_str(), "w");
        if (f) std::fclose(f);
        if (c.from_net) {
            net_in(network_apdu(hex(c.asdu)));
            EXPECT_EQ(serial_out(), "") << c.name;
            net_out();  // the S-format APDU of TI 203 may go out first
        } else {
            serial_in(device_frame(hex(c.asdu)));
            serial_out();  // the device's frame is answered all the same
            EXPECT_EQ(net_out(), "") << c.name;
        }
        EXPECT_TRUE(logged("address too wide")) << c.name;
    }
    // The same values that fit convert exactly.
    CONV101_params = builtin_params;
    net_in(network_apdu(hex("2D 01 06 00 01 00 FF FF 00 81")));
    EXPECT_EQ(serial_out(), "68 0C 0C 68 43 01 00 2D 01 06 00 01 00 FF FF 81 F8 16");
}

// Counts and lengths that run past the frame, and conversions that would not
// fit their length octet: dropped whole, with a log line, never cut.
TEST_F(Conv101, CountsPastTheFrameAndOverlongResults)
{
    struct {
        const char* name;
        conv101_params_rec params;
        bool from_net;
        bytes asdu;
        const char* log;
    } cases[] = {
        {"more points than the frame holds", builtin_params, false, hex("01 05 03 00 01 00 01 00 01 02 00 00"),
         "asdu short or overrun"},
        {"fault record count past the end", builtin_params, false, hex("2A 01 03 00 01 00 09 01 00"),
         "asdu short or overrun"},
        {"fault item count past the end", builtin_params, false, hex("2A 01 03 00 01 00 00 01 03 09 01 00 02 00"),
         "asdu short or overrun"},
        {"parameter item past the end", builtin_params, false, hex("CA 01 07 00 01 00 AA BB CC 01 00 26 05 01"),
         "asdu short or overrun"},
        {"device ASDU shorter than its header", builtin_params, false, hex("01 01 03 00"), "asdu short or overrun"},
        {"network parameter item past the end", builtin_params, true, hex("CB 01 06 00 01 00 AA BB CC 01 00 00 26"),
         "asdu short or overrun"},
        {"network ASDU shorter than its header", builtin_params, true, hex("2D 01 06"), "asdu short or overrun"},
        {"command without a whole address", builtin_params, true, hex("2D 01 06 00 01 00 01 00"),
         "invalid data len"},
    };
    for (auto& c : cases) {
        CONV101_params = c.params;
        std::FILE* f = std::fopen(root.path("/var/log/messages").c_str(), "w");
        if (f) std::fclose(f);
        if (c.from_net) {
            net_in(network_apdu(c.asdu));
            EXPECT_EQ(serial_out(), "") << c.name;
            net_out();
        } else {
            serial_in(device_frame(c.asdu));
            serial_out();
            EXPECT_EQ(net_out(), "") << c.name;
        }
        EXPECT_TRUE(logged(c.log)) << c.name << "\n" << root.messages();
    }

    // 35 measured values of 5 octets fill a device frame (L 254); each
    // address growing by one octet would need an APDU of 287 octets.
    bytes asdu = hex("0D 23 03 00 01 00");
    for (int i = 0; i < 35; ++i) {
        const bytes obj = {static_cast<uint8_t>(i), 0, 1, 2, 3, 4, 0};
        asdu.insert(asdu.end(), obj.begin(), obj.end());
    }
    asdu.resize(252 - 1, 0);
    serial_in(device_frame(asdu));
    EXPECT_EQ(serial_out(), "10 00 01 00 01 16");
    EXPECT_EQ(net_out(), "");
    EXPECT_TRUE(logged("frame too long 290"));

    // A command whose address grows from 1 to 3 octets and whose header grows
    // too would need an FT1.2 length of 256.
    CONV101_params = {1, 2, 2, 2, 3, 1, 1, 1, 0};
    bytes cmd = hex("2D 01 06 01 05");
    cmd.resize(249, 0);
    net_in(network_apdu(cmd));
    EXPECT_EQ(serial_out(), "");
    EXPECT_TRUE(logged("frame too long 256"));
}

}  // namespace
