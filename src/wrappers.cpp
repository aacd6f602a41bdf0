// The R source of the package's wrapper functions, one per visible routine.
#include <string>

#include "metadata.hpp"

namespace brevanta::r {

namespace {

std::string sanitize_r_name(std::string_view name) {
    if (!name.empty() && name.front() == '_') return "`" + std::string(name) + "`";
    if (name.starts_with("r#")) return std::string(name.substr(2));
    return std::string(name);
}

void write_doc_block(std::string& out, std::string_view doc) {
    out += "#'";
    for (char c : doc) {
        out += c;
        if (c == '\n') out += "#'";
    }
    out += '\n';
}

// A package name is written inside an R string: quotes and backslashes are
// escaped so that no name can end the string early.
std::string r_string_literal(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

std::string generate_wrapper_source(const Metadata& meta, bool use_symbols, std::string_view package_name) {
    std::string out;
    for (const FunctionMetadata& f : meta.functions) {
        if (f.hidden) continue;
        if (*f.doc) write_doc_block(out, f.doc);
        const bool invisible = f.invisible.value_or(false);
        out += sanitize_r_name(f.r_name);
        out += " <- function(";
        for (std::size_t i = 0; i < f.args.size(); ++i) {
            if (i) out += ", ";
            out += sanitize_r_name(f.args[i].name);
            if (f.args[i].default_value) {
                out += " = ";
                out += f.args[i].default_value;
            }
        }
        out += invisible ? ") invisible(.Call(" : ") .Call(";
        out += use_symbols ? std::string(f.c_name) : "\"" + std::string(f.c_name) + "\"";
        for (const ArgMetadata& a : f.args) {
            out += ", ";
            out += sanitize_r_name(a.name);
        }
        if (!use_symbols) {
            out += ", PACKAGE = ";
            out += r_string_literal(package_name);
        }
        out += invisible ? "))\n\n" : ")\n\n";
    }
    return out;
}

}  // namespace brevanta::r
