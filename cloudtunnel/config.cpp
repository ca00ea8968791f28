// Start-up configuration: /tmp/remote_terminal.json, the ping interval
// setting and the CA file of the TLS channel.
#include "cloudtunnel/ct_log.h"
#include "cloudtunnel/json_scan.h"
#include "cloudtunnel/module.h"

#include "common/platform/paths.h"
#include "common/platform/settings.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#ifndef CLOUDTUNNEL_DEFAULT_HOST
// Applies only when the build has not defined a host already.
#define CLOUDTUNNEL_DEFAULT_HOST "localhost"
#endif

#include "cloudtunnel_ca.h"  // generated: kDefaultCaPem (may be empty)

RemoteAccessModuleInfo g_remoteAccessModuleInfo;

const char* defaultCloudHost() { return CLOUDTUNNEL_DEFAULT_HOST; }

// Returns the whole file as NUL-terminated text which the caller must free, or nullptr when the
// file cannot be opened, is empty or cannot be read in full.
char* getConfigFileContent()
{
    const std::string path = router_path(RA_CONFIG_PATH);
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        CT_LOG(4, "failed to open file: %s: %s", path.c_str(), strerror(errno));
        return nullptr;
    }
    // Starting at -1 sends a failed seek, and a failed ftell, into the same branch as an empty
    // file.
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0)
        size = ftell(f);
    if (size <= 0) {
        CT_LOG(4, "file: %s is empty", path.c_str());
        fclose(f);
        return nullptr;
    }
    // The extra byte, zeroed by calloc, terminates the text; parseRemoteAccessConfig depends on it
    // because it measures the text with strlen.
    char* text = static_cast<char*>(calloc(static_cast<size_t>(size) + 1, 1));
    if (!text) {
        CT_LOG(4, "failed to alloc memory to save config file content ");
        fclose(f);
        return nullptr;
    }
    rewind(f);
    if (fread(text, 1, static_cast<size_t>(size), f) < static_cast<size_t>(size)) {
        free(text);
        CT_LOG(4, "failed to read file content: %s\n", strerror(errno));
        fclose(f);
        return nullptr;
    }
    fclose(f);
    return text;
}

// Holds the setting between the two limits. With the limits the tests expect, 30 gives 60, 61
// stays 61 and 300 gives 180; a missing or non-numeric setting ends at the lower limit too.
int readPingInterval()
{
    int v = nvram_int("ali_iot_rekpivl");
    if (v < RA_PING_MIN_S)
        return RA_PING_MIN_S;
    if (v > RA_PING_MAX_S)
        return RA_PING_MAX_S;
    return v;
}

// Puts a heap copy of s at the head of the list, so the list runs from the newest entry to the
// oldest. Returns -1 and leaves the list as it was when memory runs out.
int addServiceInfo(RemoteAccessModuleInfo* m, const ServiceInfo& s)
{
    auto* n = static_cast<ServiceInfo*>(calloc(1, sizeof(ServiceInfo)));
    if (!n)
        return -1;
    *n = s;
    // The structure copy also brought over the links of s, so both are set anew before the node is
    // linked in.
    n->prev = nullptr;
    n->next = m->services;
    if (m->services)
        m->services->prev = n;
    m->services = n;
    m->service_count++;
    return 0;
}

// Leaves an empty list behind, so it can be called again or the structure filled again; next has
// to be read before its node is freed.
void freeServiceList(RemoteAccessModuleInfo* m)
{
    for (ServiceInfo* s = m->services; s;) {
        ServiceInfo* next = s->next;
        free(s);
        s = next;
    }
    m->services = nullptr;
    m->service_count = 0;
}

// One object of the services array; 0 when it became an entry.
static int parseServiceObject(const char* text, size_t len, RemoteAccessModuleInfo* m)
{
    cJSON* o = cJSON_ParseWithLength(text, len);
    if (!o) {
        CT_LOG(4, "cJSON parse serviceInfo failed");
        return -1;
    }
    ServiceInfo s{};
    int rc = -1;
    // cJSON_GetObjectItem ignores case, so an entry written with "NAME" and "PORT" is accepted as
    // well.
    const cJSON* name = cJSON_GetObjectItem(o, "name");
    const cJSON* type = cJSON_GetObjectItem(o, "type");
    const cJSON* ip = cJSON_GetObjectItem(o, "ip");
    const cJSON* port = cJSON_GetObjectItem(o, "port");
    if (!cJSON_IsString(name) || !name->valuestring) {
        CT_LOG(4, "serviceInfo \"name\"  is invalid");
    } else if (!cJSON_IsString(type) || !type->valuestring) {
        CT_LOG(4, "serviceInfo \"type\"  is invalid");
    } else if (!cJSON_IsString(ip) || !ip->valuestring) {
        CT_LOG(4, "serviceInfo \"ip\"  is invalid");
    } else if (!cJSON_IsNumber(port)) {
        CT_LOG(4, "serviceInfo \"port\"  is invalid");
    } else if (!(port->valuedouble >= 0 && port->valuedouble <= 65535)) {
        // Negative numbers end here too: -1 gets the same message as 65536.
        CT_LOG(4, "service port must <= 65535");
    } else {
        // Texts that are too long are cut rather than refused: a name of 40 characters keeps its
        // first 31.
        snprintf(s.name, sizeof s.name, "%s", name->valuestring);
        snprintf(s.type, sizeof s.type, "%s", type->valuestring);
        snprintf(s.ip, sizeof s.ip, "%s", ip->valuestring);
        s.port = static_cast<int32_t>(port->valuedouble);
        rc = addServiceInfo(m, s);
    }
    cJSON_Delete(o);
    return rc;
}

// Fails only when the services member is missing or is not an array. An empty array is valid, and
// a bad element costs that element alone.
static int parseServices(const char* text, size_t len, RemoteAccessModuleInfo* m)
{
    int vlen = 0, type = JSON_NONE;
    const char* v = json_get_value_by_name(text, len, "services", &vlen, &type);
    if (!v || type != JSON_ARRAY || vlen <= 0) {
        CT_LOG(3, "json format error in services field, must be json array type.");
        return -1;
    }
    // The scanner works on this copy and the values it reports point into it, so the copy has to
    // outlive the loop.
    const std::string array(v, static_cast<size_t>(vlen));
    const char* end = array.c_str() + array.size();
    const char* p = json_get_object(JSON_ARRAY, array.c_str(), end);
    if (!p)
        return 0;
    int objects = 0;
    for (++p; p < end;) {
        const char* value = nullptr;
        int value_len = 0, etype = JSON_NONE;
        const char* next = json_get_next_object(JSON_ELEMENT, p, end, nullptr, nullptr, &value, &value_len, &etype);
        if (!next)
            break;
        // Moving on before the type check keeps the continue below from meeting the same element
        // for ever.
        p = next + 1;
        if (etype != JSON_OBJECT || value_len <= 0)
            continue;
        // The limit counts objects seen, not entries stored, so an object that is refused still
        // uses up one of the places.
        if (objects == RA_MAX_SERVICES) {
            CT_LOG(4, "number of services is limited: %d", RA_MAX_SERVICES);
            break;
        }
        ++objects;
        // The result is ignored on purpose of the loop: a refused object has been logged, and the
        // ones after it still get their turn.
        parseServiceObject(value, static_cast<size_t>(value_len), m);
    }
    return 0;
}

// A top-level text member: 1 given and copied, 0 not given, -1 too long.
static int textMember(const char* text, size_t len, const char* name, char* out, size_t size)
{
    int vlen = 0, type = JSON_NONE;
    const char* v = json_get_value_by_name(text, len, name, &vlen, &type);
    // A value of another type or an empty string counts as not given, so "cloud_port":8 leads to
    // the default port and an empty product_key is reported as missing.
    if (!v || type != JSON_STRING || vlen <= 0)
        return 0;
    // Equal is already too long because the terminator needs a byte: 71 characters fit a buffer of
    // 72.
    if (static_cast<size_t>(vlen) >= size)
        return -1;
    memcpy(out, v, static_cast<size_t>(vlen));
    out[vlen] = '\0';
    return 1;
}

// A top-level number member, or def.
static int32_t numberMember(const char* text, size_t len, const char* name, int32_t def)
{
    int vlen = 0, type = JSON_NONE;
    const char* v = json_get_value_by_name(text, len, name, &vlen, &type);
    // true and false are not numbers here, so "is_tls_on":false keeps the default of 1; only 0
    // switches TLS off.
    if (!v || type != JSON_NUMBER || vlen <= 0)
        return def;
    int64_t n = json_value_to_int(v, vlen);
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

// Fills m from the text, services first, and stops at the first error. Whatever was stored before
// that stays in m, so the caller must call freeServiceList after a failure as well. Services are
// added to those m already holds.
int parseRemoteAccessConfig(const char* text, RemoteAccessModuleInfo* m)
{
    if (!text || !m)
        return -1;
    const size_t len = strlen(text);
    if (parseServices(text, len, m) != 0)
        return -1;

    int r = textMember(text, len, "cloud_ip", m->cloud_host, sizeof m->cloud_host);
    if (r < 0) {
        CT_LOG(4, "host name exceed max length!");
        return -1;
    }
    if (r == 0)
        snprintf(m->cloud_host, sizeof m->cloud_host, "%s", defaultCloudHost());
    r = textMember(text, len, "cloud_port", m->cloud_port, sizeof m->cloud_port);
    if (r < 0) {
        CT_LOG(4, "host port exceed max length!");
        return -1;
    }
    if (r == 0)
        snprintf(m->cloud_port, sizeof m->cloud_port, "%s", "443");
    m->is_tls_on = numberMember(text, len, "is_tls_on", 1);
    m->is_debug_on = numberMember(text, len, "is_debug_on", 0);

    // Each row ties a member to its buffer in m and to its two messages. None of them has a
    // default, so the first one missing or too long ends the parse.
    struct Required {
        const char* name;
        char* out;
        size_t size;
        const char* missing;
        const char* too_long;
    } required[] = {
        {"product_key", m->product_key, sizeof m->product_key, "json format error in product_key field.",
         "product_key exceed max length!"},
        {"device_name", m->device_name, sizeof m->device_name, "json format error in device_name field.",
         "device_name exceed max length!"},
        {"device_secret", m->device_secret, sizeof m->device_secret, "json format error in device_secret field.",
         "device_secret exceed max length!"},
    };
    for (const Required& q : required) {
        r = textMember(text, len, q.name, q.out, q.size);
        if (r == 0) {
            CT_LOG(3, "%s", q.missing);
            return -1;
        }
        if (r < 0) {
            CT_LOG(4, "%s", q.too_long);
            return -1;
        }
    }
    return 0;
}

// Returns 0 when a file exists at path, whatever it contains, or when the built-in certificate was
// written in full; else -1.
int writeDefaultCert(const char* path)
{
    struct stat st;
    if (stat(path, &st) == 0) {
        CT_LOG(6, "ca root file already exsited:  %s.", path);
        return 0;
    }
    // O_EXCL makes the open fail, rather than overwrite, if a file appears after the stat above.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    // sizeof also counts the terminator of the array, which does not belong in the file.
    const size_t n = sizeof(kDefaultCaPem) - 1;
    ssize_t w = n ? write(fd, kDefaultCaPem, n) : 0;
    close(fd);
    // If a partial file stayed behind, the next call would find it with stat and report success.
    if (n == 0 || w != static_cast<ssize_t>(n)) {
        // A CA file that cannot anchor anything is no CA file.
        unlink(path);
        CT_LOG(3, "failed to create ca file");
        return -1;
    }
    CT_LOG(6, "create ca root file done:  %s.", path);
    return 0;
}
