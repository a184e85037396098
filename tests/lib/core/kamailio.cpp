/*
 * Assembles a kamailio configuration as text, writes it with its supporting files into the test's
 * directory and starts the server on it. The raw strings are fragments with placeholder words: the
 * constructor chooses among them by its flags, fills the placeholders by plain text replacement
 * and joins the result after the global settings. Presence adds table files, TLS a new certificate
 * and its own settings file. All of these must be on disk before the process starts, and the
 * constructor then waits for the ports so that a test can send at once.
 */
#include "kamailio.h"

#include <fstream>

#include <gtest/gtest.h>

namespace corvane::core::testing {

namespace {
// The auth module supplies the challenge and password check that kRoutes calls. A min_expires of 1
// lets a test register for a single second.
const char* const kRegistrar = R"(
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "auth.so"
modparam("usrloc", "db_mode", 0)
modparam("registrar", "min_expires", 1)
)";

// DBDIR and MINEXPIRES are filled in by the constructor. MINEXPIRES stands without quotes because
// the parameter is an integer.
const char* const kPresence = R"(
loadmodule "db_text.so"
loadmodule "presence.so"
loadmodule "presence_xml.so"
modparam("presence", "db_url", "text://DBDIR")
modparam("presence", "subs_db_mode", 0)
modparam("presence", "min_expires", MINEXPIRES)
modparam("presence_xml", "db_url", "text://DBDIR")
modparam("presence_xml", "force_active", 1)
)";

// TLS_ROUTE, PASSWORD and PRESENCE_ROUTE are placeholders. Both ways through the REGISTER block
// end in exit, so only other methods reach PRESENCE_ROUTE, and what that does not handle gets the
// 404.
const char* const kRoutes = R"(
request_route {
    if (is_method("REGISTER")) {
        TLS_ROUTE
        if (!pv_www_authenticate("example.com", "PASSWORD", "0")) {
            www_challenge("example.com", "0");
            exit;
        }
        if (!save("location")) sl_reply_error();
        exit;
    }
    PRESENCE_ROUTE
    sl_send_reply("404", "Not here");
}
)";

// The final exit keeps a handled request from falling through to the 404 in kRoutes.
const char* const kPresenceRoute = R"(
    if (is_method("PUBLISH|SUBSCRIBE")) {
        if (!t_newtran()) { sl_reply_error(); exit; }
        if (is_method("PUBLISH")) handle_publish();
        else handle_subscribe();
        t_release();
        exit;
    }
)";

// Replaces each occurrence in place. The search resumes behind the inserted text, so a replacement
// that contains `from` is not expanded again. `from` must not be empty: it would match everywhere
// and the loop would not end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

// The first line of a db_text file defines the columns, so a header alone makes an empty table.
// The temporary stream is closed when the statement ends.
void write_table(const std::string& path, const std::string& header) {
    std::ofstream(path) << header << "\n";
}
}  // namespace

Kamailio::Kamailio(const ::corvane::testing::TempDir& dir, const std::string& password, bool presence,
                   int min_expires, bool tls, const std::string& client_ca)
    : port_(free_port()) {
    std::string config = "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nmemdbg=5\nmemlog=5\n";
    // TLS needs its own worker processes; UDP alone runs in one.
    config += tls ? "children=1\ntcp_children=1\nenable_tls=yes\n" : "fork=no\n";
    config += "listen=udp:127.0.0.1:" + std::to_string(port_) + "\n";
    if (tls) {
        tls_port_ = free_port();
        config += "listen=tls:127.0.0.1:" + std::to_string(tls_port_) + "\n";
        certificate_ = dir.file("cert.pem");
        // The key has no passphrase, so the server can load it unattended. The wait matters
        // because kamailio reads both files when it starts.
        Process openssl({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=sip.example.com",
                         "-keyout", dir.file("key.pem"), "-out", certificate_, "-days", "1"},
                        dir.file("openssl.log"));
        if (openssl.wait(std::chrono::seconds(30)) != 0) ADD_FAILURE() << openssl.log();
        std::ofstream tls_config(dir.file("tls.cfg"));
        tls_config << "[server:default]\nmethod = TLSv1.2+\nprivate_key = " << dir.file("key.pem")
                   << "\ncertificate = " << certificate_ << "\n";
        // With a CA, a client must present a certificate and it must verify; without one, clients
        // are not asked.
        if (client_ca.empty())
            tls_config << "verify_certificate = no\nrequire_certificate = no\n";
        else
            tls_config << "verify_certificate = yes\nrequire_certificate = yes\nca_list = " << client_ca << "\n";
    }
    config += "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n";
    for (const char* m : {"sl", "tm", "pv", "maxfwd", "textops", "siputils", "xlog"})
        config += std::string("loadmodule \"") + m + ".so\"\n";
    if (tls) config += "loadmodule \"tls.so\"\nmodparam(\"tls\", \"config\", \"" + dir.file("tls.cfg") + "\")\n";
    config += kRegistrar;
    std::string routes = kRoutes;
    if (presence) {
        std::string p = kPresence;
        replace_all(p, "DBDIR", dir.path());
        replace_all(p, "MINEXPIRES", std::to_string(min_expires));
        config += p;
        replace_all(routes, "PRESENCE_ROUTE", kPresenceRoute);
        // Unlike the other tables this one needs rows: the presence modules compare these versions
        // with the ones they expect.
        write_table(dir.file("version"), "table_name(str) table_version(int)\npresentity:5\nactive_watchers:12\nwatchers:3\nxcap:4\npua:7");
        write_table(dir.file("presentity"),
                    "id(int,auto) username(str) domain(str) event(str) etag(str) expires(int) received_time(int) "
                    "body(str) sender(str) priority(int) ruid(str,null)");
        write_table(dir.file("active_watchers"),
                    "id(int,auto) presentity_uri(str) watcher_username(str) watcher_domain(str) to_user(str) "
                    "to_domain(str) event(str) event_id(str,null) to_tag(str) from_tag(str) callid(str) "
                    "local_cseq(int) remote_cseq(int) contact(str) record_route(str,null) expires(int) "
                    "status(int) reason(str,null) version(int) socket_info(str) local_contact(str) "
                    "from_user(str) from_domain(str) updated(int) updated_winfo(int) flags(int) user_agent(str,null)");
        write_table(dir.file("watchers"),
                    "id(int,auto) presentity_uri(str) watcher_username(str) watcher_domain(str) event(str) "
                    "status(int) reason(str,null) inserted_time(int)");
        write_table(dir.file("xcap"),
                    "id(int,auto) username(str) domain(str) doc(str) doc_type(int) etag(str) source(int) "
                    "doc_uri(str) port(int)");
    } else {
        replace_all(routes, "PRESENCE_ROUTE", "");
    }
    // Placed ahead of the password check, so the challenge carries the headers as well as the
    // final reply. The doubled backslashes leave \r\n for kamailio to interpret.
    replace_all(routes, "TLS_ROUTE",
                tls ? "if (proto == TLS) append_to_reply(\"X-TLS-Peer: $tls_peer_subject_cn\\r\\n"
                      "X-TLS-SNI: $tls_peer_server_name\\r\\n\");"
                    : "");
    // Comes last so that the password's own text is not searched for the other placeholders.
    replace_all(routes, "PASSWORD", password);
    config += routes;
    std::ofstream(dir.file("kamailio.cfg")) << config;
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"kamailio", "-f", dir.file("kamailio.cfg"), "-DD", "-E", "-m", "32", "-M", "8",
                                 "-P", dir.file("kamailio.pid"), "-Y", dir.path(), "-w", dir.path()},
        dir.file("kamailio.log"), dir.path());
    // A failure is recorded without leaving the constructor, so the test goes on but is marked
    // failed, with the server's log.
    if (!wait_for_udp_port(port_)) ADD_FAILURE() << "kamailio did not start:\n" << process_->log();
    if (tls && !wait_for_tcp_port(tls_port_)) ADD_FAILURE() << "kamailio did not listen for TLS:\n" << process_->log();
}

Kamailio::~Kamailio() = default;

}  // namespace corvane::core::testing
