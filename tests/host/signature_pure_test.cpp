// The publisher key and signature parsers against what openssl writes (vectors made with openssl
// ecparam/ec/dgst, values read back with `openssl ec -text` and `openssl asn1parse`).
#include <gtest/gtest.h>

#include <string>

#include "net/net_pure.h"

namespace {

std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

template <std::size_t N>
std::string bytes_of(const std::array<std::uint8_t, N>& a) {
    return std::string(a.begin(), a.end());
}

const std::string kPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEyRN2DOVpX00IKHyHTiRkd2uYJSg2\n"
    "U03JlWgrKWIj04KisG/lEvs51XzCi+9TE5FOvhRjkhpSd6Z2pF8udGqHkw==\n"
    "-----END PUBLIC KEY-----\n";
const std::string kPoint = unhex(
    "c913760ce5695f4d08287c874e2464776b98252836534dc995682b296223d382"
    "a2b06fe512fb39d57cc28bef5313914ebe1463921a5277a676a45f2e746a8793");

TEST(p256_point_from_pem, takes_the_point_of_an_openssl_public_key) {
    const auto point = p256_point_from_pem(kPem);
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(bytes_of(*point), kPoint);
    // CR LF, a leading comment and trailing text change nothing.
    std::string crlf;
    for (char c : kPem) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    EXPECT_EQ(p256_point_from_pem("key of the release\n" + crlf + "\ntrailer"), point);
}

TEST(p256_point_from_pem, refuses_every_other_key_and_broken_text) {
    const std::string body = kPem.substr(27, kPem.size() - 27 - 25);
    struct row {
        const char* name;
        std::string pem;
    };
    const row rows[] = {
        {"P-384 key",
         "-----BEGIN PUBLIC KEY-----\nMHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEbNkYCCtRsG1a81AzaeDqhEJSNGDX0fzi\n"
         "npAO8xfTJCPUgqJH5tsGXqAenQHY3Wa/IoZREjJwCmeH2rci4DjGlTKDMnqFxID0\ngtTpn5igUAF2YeuPyKhI5qYfy50A669y\n"
         "-----END PUBLIC KEY-----\n"},
        {"compressed point",
         "-----BEGIN PUBLIC KEY-----\nMDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgADyRN2DOVpX00IKHyHTiRkd2uYJSg2\n"
         "U03JlWgrKWIj04I=\n-----END PUBLIC KEY-----\n"},
        {"no end line", kPem.substr(0, kPem.size() - 25)},
        {"no begin line", body + "-----END PUBLIC KEY-----\n"},
        {"private key label", "-----BEGIN EC PRIVATE KEY-----\n" + body + "-----END EC PRIVATE KEY-----\n"},
        {"a character outside base64", "-----BEGIN PUBLIC KEY-----\n" + body.substr(0, 10) + "*" + body.substr(11) +
                                            "-----END PUBLIC KEY-----\n"},
        {"one byte short", "-----BEGIN PUBLIC KEY-----\n" + body.substr(0, body.size() - 4) + "kw==\n" +
                               "-----END PUBLIC KEY-----\n"},
        {"text after the padding", "-----BEGIN PUBLIC KEY-----\n" + body + "AAAA\n-----END PUBLIC KEY-----\n"},
        {"empty", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(p256_point_from_pem(r.pem).has_value());
    }
}

TEST(p256_signature_from_der, right_aligns_r_and_s) {
    // openssl's signature: r of 32 bytes, s of 33 (a zero before a high bit).
    const std::string der = unhex(
        "304502207617b2fa4ab82737d49e8e43c3df3c3b1556a709ceb0f63b24c2ad99ca6701a90221009f123d84838cba1ea32a29e0"
        "bf3fb79d248992c6293f1f4a6ed1996ff1508fa0");
    const auto signature = p256_signature_from_der(der);
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(bytes_of(*signature),
              unhex("7617b2fa4ab82737d49e8e43c3df3c3b1556a709ceb0f63b24c2ad99ca6701a9"
                    "9f123d84838cba1ea32a29e0bf3fb79d248992c6293f1f4a6ed1996ff1508fa0"));
    // Short integers are padded on the left: r = 1, s = 0x80 (which needs its leading zero).
    const auto small = p256_signature_from_der(unhex("3007020101020200" "80"));
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(bytes_of(*small), std::string(31, '\0') + "\x01" + std::string(31, '\0') + "\x80");
}

TEST(p256_signature_from_der, refuses_anything_but_strict_der) {
    struct row {
        const char* name;
        const char* hex;
    };
    const row rows[] = {
        {"empty", ""},
        {"not a sequence", "3107020101020101"},
        {"length past the end", "3008020101020101"},
        {"bytes after the sequence", "300602010102010100"},
        {"long length form", "30810602010102010" "1"},
        {"one integer", "3003020101"},
        {"three integers", "3009020101020101020101"},
        {"not an integer", "3006040101020101"},
        {"empty integer", "30050200020101"},
        {"negative r", "3006020180020101"},
        {"zero r", "3006020100020101"},
        {"needless leading zero", "300702020001020101"},
        {"r of 33 value bytes",
         "302802230101010101010101010101010101010101010101010101010101010101010101010201" "01"},
        {"zero s with a leading zero", "300702010102020000"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(p256_signature_from_der(unhex(r.hex)).has_value());
    }
}

}  // namespace

TEST(signature_failure_text, names_a_mismatch_and_gives_any_other_status_unsigned) {
    struct row {
        std::uint32_t status;
        std::wstring want;
    };
    const row rows[] = {
        {0xC000A000u, L"Подпись файла неверна: файл мог быть подменён. Сообщите администратору сервера."},
        {0xC000000Du, L"Не удалось проверить подпись файла (код 3221225485)"},  // STATUS_INVALID_PARAMETER
        {0xC000A001u, L"Не удалось проверить подпись файла (код 3221266433)"},  // the neighbour is no mismatch
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.status);
        EXPECT_EQ(signature_failure_text(r.status), r.want);
    }
}
