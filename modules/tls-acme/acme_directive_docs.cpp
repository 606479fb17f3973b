/*
 * Supplies the help texts for the ACME directives of a `tls` block. A constant table holds one row
 * per directive, and a single loop registers the rows under `tls`, so documenting another
 * directive takes only a new row. The table is plain text that no code here compares with the
 * validator, so a change to a directive's arguments has to be repeated in its row by hand.
 */
#include "modules/tls-acme/acme_loader.hpp"

namespace tarvex::tls_acme {

namespace {

// The fields are views and own nothing, so whatever a row refers to must outlive the table. String
// literals do, as they last for the whole program.
struct Doc {
    std::string_view name;
    std::string_view usage;
    std::string_view description;
};

// In the usage column, angle brackets mark a value to fill in, square brackets an argument that
// may be left out, `...` after a value its repetition, and `|` a choice between forms. Thus `dns
// [bool] | dns { ... }` stands for a switch or a nested block.
constexpr Doc kDocs[] = {
    {"challenge", "challenge <type>",
     "This directive specifies the ACME challenge type. Supported: http-01, dns-01."},
    {"contact", "contact <email>",
     "This directive specifies the ACME account contact email address for certificate expiry "
     "and account notices."},
    {"directory", "directory <uri>", "This directive specifies the ACME directory URI."},
    {"profile", "profile <name>", "This directive specifies the ACME profile name."},
    {"eab", "eab <key_id> <mac_key>",
     "This directive specifies External Account Binding credentials for the ACME account."},
    {"cache", "cache <path>",
     "This directive specifies the directory path for the ACME certificate cache."},
    {"save", "save <path>...",
     "This directive specifies one or more paths to save obtained ACME certificates."},
    {"post_obtain_command", "post_obtain_command <command>",
     "This directive specifies a command to run after obtaining an ACME certificate."},
    {"no_verification", "no_verification [bool]",
     "This directive disables TLS certificate verification for the ACME directory."},
    {"on_demand", "on_demand [bool]",
     "This directive enables automatic certificate issuance on demand for unknown hostnames."},
    {"on_demand_ask", "on_demand_ask <url>",
     "This directive specifies the approval endpoint URL for on-demand certificate requests."},
    {"on_demand_ask_auth", "on_demand_ask_auth <header>",
     "This directive sets the Authorization header value for the on-demand approval endpoint."},
    {"on_demand_ask_no_verification", "on_demand_ask_no_verification [bool]",
     "This directive disables TLS verification for the on-demand approval endpoint."},
    {"dns", "dns [bool] | dns { ... }",
     "This directive enables DNS-01 challenges or specifies a DNS provider block for ACME."},
    {"fallback", "fallback { ... }",
     "This directive defines fallback ACME provider settings including directory, contact, "
     "profile, and eab."},
    {"key_algo", "key_algo <key_algo>",
     "This directive specifies the private key signature algorithm for the certificate signing "
     "request for ACME. Default is ECDSA, unless RSA key size is specified which would set the "
     "default to RSA"},
    {"key_size", "key_size <key_size>",
     "This directive specifies the RSA private key size for the certificate signing request for "
     "ACME. Not supported when using non-RSA key signature algorithms"},
};

}  // namespace

void AcmeModuleLoader::directive_docs(core::DirectiveDocs& docs) {
    for (const Doc& doc : kDocs) {
        // The values are matched by position, so their order must follow the fields of the target
        // record. The last three are the same for every row; a directive that needs other values
        // there needs a further field in `Doc`.
        core::add_directive_doc(
            docs, "tls", {doc.name, doc.usage, doc.description, std::nullopt, false, std::nullopt});
    }
}

}  // namespace tarvex::tls_acme
