// The driver side of a crash run: lines to the test on stdout, and TaxCore's key pair kept
// beside the data so that every restart signs with the same key.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace kvirn::crash {

// One whole line on stdout, written at once so that a kill never leaves half of it behind
// a buffer.
inline void Say(const std::string& line) {
    std::string l = line + "\n";
    (void)!write(1, l.data(), l.size());
}

// The key pair at path, made and stored atomically on the first start.
inline EVP_PKEY* Key(const std::string& path) {
    if (FILE* f = fopen(path.c_str(), "r")) {
        EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        fclose(f);
        if (k) return k;
    }
    EVP_PKEY* k = EVP_RSA_gen(2048);
    std::string tmp = path + ".new";
    FILE* f = fopen(tmp.c_str(), "w");
    PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
    fflush(f);
    fsync(fileno(f));
    fclose(f);
    rename(tmp.c_str(), path.c_str());
    return k;
}

}  // namespace kvirn::crash
