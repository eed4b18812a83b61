// Who may administer the server. Printing and reading the printers' state
// stay open to every client the server listens to; administration (adding
// and changing printers, the system settings, the web interface's admin
// pages) needs an HTTP Basic login that PAM accepts, by a member of the
// admin group. Clients on the server's local socket (its user's, by the
// socket's permissions) are trusted as PAPPL does.
//
// This does not use PAPPL's own password setting: the password check of the
// PAPPL release this is built with accepts any password.
#include "printer_app.h"

#include <security/pam_appl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The PAM conversation: the password for every prompt that does not echo,
// the user name for one that does.
struct Credentials {
    const char *user;
    const char *password;
};

int Converse(int count, const struct pam_message **messages, struct pam_response **responses, void *data)
{
    auto *credentials = static_cast<Credentials *>(data);
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    auto *replies = static_cast<pam_response *>(calloc((size_t)count, sizeof(pam_response)));
    if (!replies)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; i++) {
        const char *answer = nullptr;
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF)
            answer = credentials->password;
        else if (messages[i]->msg_style == PAM_PROMPT_ECHO_ON)
            answer = credentials->user;
        if (answer && !(replies[i].resp = strdup(answer))) {
            for (int j = 0; j < i; j++)
                free(replies[j].resp);
            free(replies);
            return PAM_BUF_ERR;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

bool PamAccepts(const char *service, const char *user, const char *password)
{
    Credentials credentials = {user, password};
    pam_conv conversation = {Converse, &credentials};
    pam_handle_t *pamh = nullptr;
    if (pam_start(service, user, &conversation, &pamh) != PAM_SUCCESS)
        return false;
    int rc = pam_authenticate(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS)
        rc = pam_acct_mgmt(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    pam_end(pamh, rc);
    return rc == PAM_SUCCESS;
}

bool InGroup(const char *user, gid_t gid)
{
    if (gid == (gid_t)-1)
        return false;
    std::vector<char> buffer(16384);
    passwd pw, *found = nullptr;
    if (getpwnam_r(user, &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    int count = 64;
    std::vector<gid_t> groups((size_t)count);
    if (getgrouplist(user, pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize((size_t)count);
        if (getgrouplist(user, pw.pw_gid, groups.data(), &count) < 0)
            return false;
    }
    groups.resize((size_t)count);
    for (gid_t g : groups) {
        if (g == gid)
            return true;
    }
    return false;
}

// IPP operations every client may make without a login: printing, reading
// the state, and cancelling its own job (by requesting-user-name, as with a
// server that has no login at all). PAPPL asks for the admin group for some
// of them (Get-Job-Attributes, Cancel-Job) once a login is configured, which
// would refuse a printing client its own job's state.
bool OpenOperation(pappl_client_t *client)
{
    ipp_t *request = papplClientGetRequest(client);
    if (!request || papplClientGetMethod(client) != HTTP_STATE_POST)
        return false;
    switch (ippGetOperation(request)) {
    case IPP_OP_PRINT_JOB:
    case IPP_OP_VALIDATE_JOB:
    case IPP_OP_CREATE_JOB:
    case IPP_OP_SEND_DOCUMENT:
    case IPP_OP_GET_JOB_ATTRIBUTES:
    case IPP_OP_GET_JOBS:
    case IPP_OP_GET_PRINTER_ATTRIBUTES:
    case IPP_OP_GET_PRINTERS:
    case IPP_OP_GET_SYSTEM_ATTRIBUTES:
    case IPP_OP_CLOSE_JOB:
        return true;
    case IPP_OP_CANCEL_JOB: {
        pappl_printer_t *printer = papplClientGetPrinter(client);
        ipp_attribute_t *id = ippFindAttribute(request, "job-id", IPP_TAG_INTEGER);
        ipp_attribute_t *user = ippFindAttribute(request, "requesting-user-name", IPP_TAG_NAME);
        pappl_job_t *job = printer && id ? papplPrinterFindJob(printer, ippGetInteger(id, 0)) : nullptr;
        const char *owner = job ? papplJobGetUsername(job) : nullptr;
        const char *name = user ? ippGetString(user, 0, nullptr) : nullptr;
        return owner && name && !strcmp(owner, name);
    }
    default:
        return false;
    }
}

} // namespace

http_status_t KvAuthorize(pappl_client_t *client, const char *group, gid_t groupId, void *data)
{
    // No group asked for: printing and reading, open to all.
    if (!group || !*group)
        return HTTP_STATUS_CONTINUE;
    http_t *http = papplClientGetHTTP(client);
    http_addr_t *address = httpGetAddress(http);
    if (address && httpAddrFamily(address) == AF_LOCAL)
        return HTTP_STATUS_CONTINUE;
    if (OpenOperation(client))
        return HTTP_STATUS_CONTINUE;

    // A password is only taken over an encrypted connection, or from this
    // machine.
    if (!papplClientIsEncrypted(client) && !(address && httpAddrLocalhost(address)))
        return HTTP_STATUS_UPGRADE_REQUIRED;
    const char *authorization = httpGetField(http, HTTP_FIELD_AUTHORIZATION);
    if (!authorization || strncmp(authorization, "Basic ", 6) != 0)
        return HTTP_STATUS_UNAUTHORIZED;
    const char *encoded = authorization + 6;
    while (*encoded == ' ')
        encoded++;
    char decoded[512];
    int length = (int)sizeof(decoded);
    if (!httpDecode64_2(decoded, &length, encoded))
        return HTTP_STATUS_UNAUTHORIZED;
    char *colon = strchr(decoded, ':');
    if (!colon || colon == decoded)
        return HTTP_STATUS_UNAUTHORIZED;
    *colon = '\0';
    const char *user = decoded, *password = colon + 1;
    const char *service = static_cast<const char *>(data);
    bool ok = PamAccepts(service, user, password);
    if (ok && !InGroup(user, groupId)) {
        papplLogClient(client, PAPPL_LOGLEVEL_WARN, "'%s' is not in the admin group '%s'.", user, group);
        explicit_bzero(decoded, sizeof(decoded));
        return HTTP_STATUS_FORBIDDEN;
    }
    if (!ok)
        papplLogClient(client, PAPPL_LOGLEVEL_WARN, "Login of '%s' refused.", user);
    explicit_bzero(decoded, sizeof(decoded));
    return ok ? HTTP_STATUS_CONTINUE : HTTP_STATUS_UNAUTHORIZED;
}
