// The account check the cloud asks for: a system user name and password
// against the account database (/etc/passwd, /etc/shadow below the private
// root).  The password is only hashed and compared; it is never logged or
// kept, and the copies made here are wiped.
#pragma once

// 0 when the password is the user's, else -1 (the reason written to
// standard output).
int verifySystemAccount(const char* user, const char* password);
