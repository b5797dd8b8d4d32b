#include <gtest/gtest.h>
#include <link.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

bool openssl_is_mapped() {
    bool found = false;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "libssl.so")) *static_cast<bool*>(data) = true;
            return 0;
        },
        &found);
    return found;
}

std::string sha256_hex_through_entry_points(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "failed";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// Runs in a process of its own, in which nothing has called OpenSSL yet; exits 0 when all is well.
[[noreturn]] void first_calls_from_many_threads() {
    if (openssl_is_mapped()) {
        std::fputs("libssl was mapped before its first call\n", stderr);
        std::_Exit(1);
    }
    constexpr int THREADS = 8;
    std::barrier start(THREADS);
    std::vector<std::string> failures(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // The first call of a variadic function with integer, pointer and floating-point
            // arguments: every argument register has to survive the look-up.
            char text[64] = {};
            BIO_snprintf(text, sizeof text, "%d %s %.2f %ld", t, "x", 1.5, 1234567890123L);
            const std::string expected = std::to_string(t) + " x 1.50 1234567890123";
            if (text != expected) failures[t] = "BIO_snprintf gave '" + std::string(text) + "'";
            const auto hex = sha256_hex_through_entry_points("abc");
            if (hex != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") failures[t] += " sha256 gave " + hex;
            if (CRYPTO_memcmp("same", "same", 4) != 0 || CRYPTO_memcmp("same", "sane", 4) == 0) failures[t] += " CRYPTO_memcmp";
        });
    }
    for (auto& thread : threads) thread.join();
    int failed = 0;
    for (const auto& failure : failures) {
        if (!failure.empty()) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            failed = 1;
        }
    }
    if (!openssl_is_mapped()) {
        std::fputs("libssl was not mapped after the calls\n", stderr);
        failed = 1;
    }
    std::_Exit(failed);
}

}  // namespace

// OpenSSL is loaded by its first call; here that call is made by eight threads at once, each the
// first of its function, so the load and the look-ups race.
TEST(OpenSslOnDemand, FirstCallsFromManyThreadsAtOnceLoadItAndPassTheirArguments) {
    // The death test's process starts afresh (it is this program run again), so OpenSSL has not
    // been called in it by any earlier test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(first_calls_from_many_threads(), testing::ExitedWithCode(0), "");
}
