/*
 * Makes a temporary folder per process holding a test CA, a leaf it signs and a self-signed
 * certificate, each with a P-256 key made through the openssl command line. Further leaves are
 * signed on demand with the same CA. A static Holder keeps the paths and removes the folder when
 * the program ends, and one mutex guards creation and signing. run_or_throw sends each command's
 * output to command.log in that folder, or in /tmp before the folder exists, and puts it into the
 * exception.
 */
#include "support/tls_files.hpp"
#include "support/shell.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace tarvelo::testing {
namespace {

const std::vector<std::string> kDefaultNames = {"localhost", "127.0.0.1", "127.0.0.2", "::1"};

bool is_ip(const std::string& name) {
    return name.find(':') != std::string::npos || name.find_first_not_of("0123456789.") == std::string::npos;
}

// For example, {"localhost", "::1"} gives "subjectAltName=DNS:localhost,IP:::1".
std::string san_line(const std::vector<std::string>& names) {
    std::string out = "subjectAltName=";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ',';
        out += (is_ip(names[i]) ? "IP:" : "DNS:") + names[i];
    }
    return out;
}

struct Holder {
    TlsFiles files;
    ~Holder() {
        std::error_code ec;
        if (!files.dir.empty()) std::filesystem::remove_all(files.dir, ec);
    }
};

Holder& holder() {
    static Holder h;
    return h;
}

std::mutex& make_mutex() {
    static std::mutex m;
    return m;
}

// The caller must hold make_mutex. A stem that was used before overwrites its files.
// -CAcreateserial keeps a serial file beside the CA so that successive leaves get distinct
// serials.
CertPair sign_leaf(const TlsFiles& f, const std::string& stem, const std::vector<std::string>& names,
                   int days) {
    const std::string base = f.dir + "/" + stem;
    {
        // The block closes the stream, so the extension file is complete before openssl reads it.
        std::ofstream ext(base + ".ext");
        ext << "basicConstraints=critical,CA:FALSE\n"
            << "keyUsage=critical,digitalSignature\n"
            << "extendedKeyUsage=serverAuth\n"
            << san_line(names) << "\n";
    }
    run_or_throw("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                 shell_quote(base + ".key") + " -out " + shell_quote(base + ".csr") + " -subj " +
                 shell_quote("/CN=" + names.front()));
    run_or_throw("openssl x509 -req -in " + shell_quote(base + ".csr") + " -CA " + shell_quote(f.ca) +
                 " -CAkey " + shell_quote(f.ca_key) + " -CAcreateserial -days " + std::to_string(days) +
                 " -extfile " + shell_quote(base + ".ext") + " -out " + shell_quote(base + ".leaf.pem"));
    // Serve the chain the way real servers do: leaf first, then the issuer.
    {
        // The scope closes the chain file before the paths are handed out.
        std::ifstream leaf(base + ".leaf.pem"), ca(f.ca);
        std::ofstream chain(base + ".pem");
        chain << leaf.rdbuf() << ca.rdbuf();
    }
    return {base + ".pem", base + ".key"};
}

}  // namespace

void run_or_throw(const std::string& command) {
    const std::string log =
        (holder().files.dir.empty() ? std::string("/tmp") : holder().files.dir) + "/command.log";
    // Each command overwrites the same log, so the exception carries only the failing command's
    // output.
    const int rc = std::system((command + " >" + shell_quote(log) + " 2>&1").c_str());
    if (rc != 0) {
        std::ifstream in(log);
        std::stringstream out;
        out << in.rdbuf();
        throw std::runtime_error("command failed: " + command + "\n" + out.str());
    }
}

const TlsFiles& tls_files() {
    // The lock covers the whole creation, so concurrent first callers make one set of files; a
    // non-empty CA path marks that set as made.
    std::lock_guard lock(make_mutex());
    TlsFiles& f = holder().files;
    if (!f.ca.empty()) return f;

    // mkdtemp replaces the XXXXXX in the buffer, which is why it is a writable array.
    char tmpl[] = "/tmp/tarvelo-tls.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    f.dir = tmpl;
    f.ca = f.dir + "/ca.pem";
    f.ca_key = f.dir + "/ca.key";
    run_or_throw(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30"
        " -keyout " +
        shell_quote(f.ca_key) + " -out " + shell_quote(f.ca) +
        " -subj '/CN=tarvelo test CA'"
        " -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign");
    f.leaf = sign_leaf(f, "leaf", kDefaultNames, 30);
    f.self_signed = {f.dir + "/self.pem", f.dir + "/self.key"};
    // The self-signed certificate carries the same subjectAltName through -addext but has no
    // issuer the client trusts.
    run_or_throw(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30"
        " -keyout " +
        shell_quote(f.self_signed.key) + " -out " + shell_quote(f.self_signed.cert) +
        " -subj /CN=localhost -addext " + shell_quote(san_line(kDefaultNames)));
    return f;
}

CertPair make_leaf(const std::string& file_stem, const std::vector<std::string>& names, int days) {
    if (names.empty()) throw std::runtime_error("make_leaf needs at least one name");
    // tls_files takes and releases the mutex itself; locking only afterwards matters because
    // std::mutex isn't recursive.
    const TlsFiles& f = tls_files();
    std::lock_guard lock(make_mutex());
    return sign_leaf(f, file_stem, names, days);
}

}  // namespace tarvelo::testing
