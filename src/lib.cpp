// Library entry: the failure hook, the error buffer and routine registration.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridge.hpp"
#include "core/utils/format.hpp"
#include "metadata.hpp"

#include <R_ext/Visibility.h>

namespace brevanta::r {

namespace {

// The text of the R error being raised: it must outlive the call that raises,
// since raising never returns.
std::string& error_buffer() {
    static std::string buffer;
    return buffer;
}

using FailureHook = void (*)(const char* routine, const char* what) noexcept;

void print_failure(const char* routine, const char* what) noexcept {
    std::string line = std::string("brevanta: ") + routine + " failed";
    if (*what) line += std::string(": ") + what;
    line += "\n";
    write_stderr(line);
}

bool diagnostics_on() noexcept {
    const char* v = std::getenv("BREVANTA_BACKTRACE");
    if (!v) return false;
    std::string s(v);
    if (s == "1") return true;
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s == "true";
}

FailureHook previous_hook = nullptr;
FailureHook failure_hook = nullptr;

void quiet_failure_hook(const char* routine, const char* what) noexcept {
    if (diagnostics_on() && previous_hook) previous_hook(routine, what);
}

void install_failure_hook() {
    if (failure_hook) return;
    previous_hook = print_failure;
    failure_hook = quiet_failure_hook;
}

}  // namespace

SEXP unwind_token() {
    static SEXP token = nullptr;
    if (!token) {
        token = R_MakeUnwindCont();
        R_PreserveObject(token);
    }
    return token;
}

void set_error_text(std::string text) noexcept { error_buffer() = std::move(text); }

void raise_error_text() { Rf_error("%s", error_buffer().c_str()); }

void report_failure(const char* routine, const char* what) noexcept {
    if (failure_hook) failure_hook(routine, what);
}

std::string panicked(const char* routine) { return std::string("User function panicked: ") + routine; }

void register_routines(DllInfo* dll, const Metadata& meta) {
    // Static so that nothing with a destructor lives in this frame while R,
    // which may raise, registers the table; cleared once R has its own copies.
    static std::vector<std::string> names;
    static std::vector<R_CallMethodDef> table;
    for (const auto& f : meta.functions) names.emplace_back(f.c_name);
    for (std::size_t i = 0; i < meta.functions.size(); ++i)
        table.push_back({names[i].c_str(), meta.functions[i].entry, static_cast<int>(meta.functions[i].args.size())});
    table.push_back({nullptr, nullptr, 0});
    R_registerRoutines(dll, nullptr, table.data(), nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, FALSE);
    table = {};
    names = {};
}

}  // namespace brevanta::r

extern "C" attribute_visible void R_init_brevanta(DllInfo* dll) {
    using namespace brevanta::r;
    install_failure_hook();
    unwind_token();
    static Metadata meta;
    meta = get_brevanta_metadata();
    register_routines(dll, meta);
    meta = Metadata{};
}
