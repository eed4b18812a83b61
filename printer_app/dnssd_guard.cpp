// DNS-SD browsing without the Avahi daemon. When the daemon is not running,
// PAPPL still browses for printers (the "devices" sub-command, the web
// interface's Add Printer page) with the client it failed to make, and the
// Avahi library aborts the whole server on that null client. This definition
// stands in front of the library's: without a client there is nothing to
// browse, and the caller gets no browser, as for any browse that fails;
// with a client the library's own function does the work.
#include <avahi-client/lookup.h>

#include <cerrno>
#include <dlfcn.h>

extern "C" AvahiServiceBrowser *avahi_service_browser_new(AvahiClient *client, AvahiIfIndex interface,
                                                          AvahiProtocol protocol, const char *type, const char *domain,
                                                          AvahiLookupFlags flags, AvahiServiceBrowserCallback callback,
                                                          void *userdata)
{
    using BrowserNew = AvahiServiceBrowser *(*)(AvahiClient *, AvahiIfIndex, AvahiProtocol, const char *,
                                                const char *, AvahiLookupFlags, AvahiServiceBrowserCallback, void *);
    static BrowserNew next = reinterpret_cast<BrowserNew>(dlsym(RTLD_NEXT, "avahi_service_browser_new"));
    if (!client || !next) {
        errno = ENOENT;
        return nullptr;
    }
    return next(client, interface, protocol, type, domain, flags, callback, userdata);
}
