/*
 * Checks a user name and password against the account files under the router's root. The stored
 * hash is looked up in passwd, or in shadow when passwd points there; the password is then hashed
 * with the same parameters and the two texts are compared. The result is 0 for a match and -1
 * otherwise.
 */
#include "cloudtunnel/account.h"

#include "common/platform/paths.h"

#include <crypt.h>
#include <pwd.h>
#include <shadow.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The stored hash of user (password field, or the shadow entry's hash when
// the field says so) into out; false for an unknown user.
bool storedHash(const char* user, std::string* out)
{
    bool found = false;
    std::string field;
    if (FILE* f = fopen(router_path("/etc/passwd").c_str(), "re")) {
        struct passwd pw, *res = nullptr;
        char buf[2048];
        while (fgetpwent_r(f, &pw, buf, sizeof buf, &res) == 0 && res) {
            if (strcmp(pw.pw_name, user) == 0) {
                // The fields of pw point into buf, so the text is copied out before buf is wiped.
                field = pw.pw_passwd ? pw.pw_passwd : "";
                found = true;
                break;
            }
        }
        explicit_bzero(buf, sizeof buf);
        fclose(f);
    }
    if (!found)
        return false;
    // Either marker means that the hash is in shadow; if no hash is found there, field keeps the
    // marker.
    if (field == "x" || field == std::string("##") + user) {
        if (FILE* f = fopen(router_path("/etc/shadow").c_str(), "re")) {
            struct spwd sp, *res = nullptr;
            char buf[2048];
            while (fgetspent_r(f, &sp, buf, sizeof buf, &res) == 0 && res) {
                if (strcmp(sp.sp_namp, user) == 0) {
                    if (sp.sp_pwdp && sp.sp_pwdp[0])
                        field = sp.sp_pwdp;
                    break;
                }
            }
            explicit_bzero(buf, sizeof buf);
            fclose(f);
        }
    }
    *out = std::move(field);
    return true;
}

// Goes through the whole common length without stopping at the first difference, so the time taken
// does not tell where the texts part.
bool sameText(const char* a, const char* b)
{
    size_t la = strlen(a), lb = strlen(b);
    unsigned char diff = la != lb;
    for (size_t i = 0; i < la && i < lb; ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

int verifySystemAccount(const char* user, const char* password)
{
    std::string hash;
    if (!user || !password || !storedHash(user, &hash)) {
        printf("Unknown account:%s!\n", user ? user : "");
        fflush(stdout);
        return -1;
    }
    // An account with an empty password field is refused, not let in without a password.
    if (hash.empty() || hash[0] == '@') {
        printf("verify account failed!\n");
        fflush(stdout);
        return -1;
    }
    // Zeroed memory, because crypt_r needs its state cleared before first use.
    auto* data = static_cast<crypt_data*>(calloc(1, sizeof(crypt_data)));
    if (!data)
        return -1;
    // The stored hash doubles as the setting: its start names the method and salt.
    const char* out = crypt_r(password, hash.c_str(), data);
    int rc = -1;
    if (!out || out[0] == '*') {
        printf("crypt user password failed!\n");
    } else if (!sameText(out, hash.c_str())) {
        printf("verify account failed!\n");
    } else {
        rc = 0;
    }
    fflush(stdout);
    // out may point into data, so the comparison has to come before this wipe.
    explicit_bzero(data, sizeof(crypt_data));
    free(data);
    explicit_bzero(hash.data(), hash.size());
    return rc;
}
