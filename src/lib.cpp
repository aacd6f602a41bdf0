// Library entry: the failure hook, the error buffer and routine registration.
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <utility>
#include <vector>

#include "bridge.hpp"
#include "core/utils/format.hpp"
#include "metadata.hpp"

#include <R_ext/Visibility.h>

// R's interrupt, raised again once the work it stopped has been cleaned up.
extern "C" void Rf_onintr(void);

namespace brevanta::r {

namespace {

// The text of the R error being raised: it must outlive the call that raises,
// since raising never returns. Fixed storage, so that filling it cannot fail
// (R cuts its error messages at the same length).
constexpr std::size_t ERROR_BUFFER_SIZE = 8192;
char error_buffer[ERROR_BUFFER_SIZE];

// Appends text at `used`, cutting it at the end of the buffer.
std::size_t append_text(char* buffer, std::size_t size, std::size_t used, const char* text) noexcept {
    while (*text && used + 1 < size) buffer[used++] = *text++;
    buffer[used] = '\0';
    return used;
}

using FailureHook = void (*)(const char* routine, const char* what) noexcept;

void print_failure(const char* routine, const char* what) noexcept {
    char line[ERROR_BUFFER_SIZE];
    std::size_t used = append_text(line, sizeof line, 0, "brevanta: ");
    used = append_text(line, sizeof line, used, routine);
    used = append_text(line, sizeof line, used, " failed");
    if (*what) {
        used = append_text(line, sizeof line, used, ": ");
        used = append_text(line, sizeof line, used, what);
    }
    used = append_text(line, sizeof line, used, "\n");
    try {
        write_stderr(std::string_view(line, used));
    } catch (...) {}
}

bool diagnostics_on() noexcept {
    const char* v = std::getenv("BREVANTA_BACKTRACE");
    return v && (std::strcmp(v, "1") == 0 || strcasecmp(v, "true") == 0);
}

FailureHook previous_hook = nullptr;
FailureHook failure_hook = nullptr;

void quiet_failure_hook(const char* routine, const char* what) noexcept {
    if (diagnostics_on() && previous_hook) previous_hook(routine, what);
}

// What stopped watched work, raised again once the work is gone: the user's
// interrupt, or an error that R raised while it was asked (an elapsed or CPU
// time limit that expired), with its message.
enum class Stop { None, Interrupt, Error };
Stop stop_reason = Stop::None;
char stop_message[ERROR_BUFFER_SIZE];

SEXP check_user_interrupt(void*) {
    R_CheckUserInterrupt();
    return R_NilValue;
}

SEXP keep_stop_reason(SEXP condition, void*) {
    if (Rf_inherits(condition, "interrupt")) {
        stop_reason = Stop::Interrupt;
        return R_NilValue;
    }
    stop_reason = Stop::Error;
    stop_message[0] = '\0';
    const SEXP message =
        TYPEOF(condition) == VECSXP && Rf_length(condition) > 0 ? VECTOR_ELT(condition, 0) : R_NilValue;
    if (TYPEOF(message) == STRSXP && Rf_length(message) > 0)
        append_text(stop_message, sizeof stop_message, 0, CHAR(STRING_ELT(message, 0)));
    return R_NilValue;
}

// Asks R whether to stop: R_CheckUserInterrupt raises an interrupt when the
// user pressed Ctrl-C, and an error when a time limit has expired. Both are
// caught here, by kind; the top-level context stops any other jump, so no C++
// frame is crossed and no handler of the caller's runs while work is under way.
void ask_r(void*) {
    static SEXP kinds = nullptr;
    if (!kinds) {
        kinds = Rf_allocVector(STRSXP, 2);
        R_PreserveObject(kinds);
        SET_STRING_ELT(kinds, 0, Rf_mkChar("interrupt"));
        SET_STRING_ELT(kinds, 1, Rf_mkChar("error"));
    }
    R_tryCatch(check_user_interrupt, nullptr, kinds, keep_stop_reason, nullptr, nullptr, nullptr);
}

bool user_interrupted() noexcept {
    stop_reason = Stop::None;
    if (R_ToplevelExec(ask_r, nullptr) == FALSE) stop_reason = Stop::Interrupt;
    return stop_reason != Stop::None;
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

void set_error_text(const char* text, const char* more, const char* end) noexcept {
    std::size_t used = append_text(error_buffer, ERROR_BUFFER_SIZE, 0, text);
    used = append_text(error_buffer, ERROR_BUFFER_SIZE, used, more);
    append_text(error_buffer, ERROR_BUFFER_SIZE, used, end);
}

void raise_error_text() { Rf_error("%s", error_buffer); }

void raise_stop() {
    const Stop reason = std::exchange(stop_reason, Stop::None);
    if (reason == Stop::Error) Rf_error("%s", stop_message);
    Rf_onintr();
}

void report_failure(const char* routine, const char* what) noexcept {
    if (failure_hook) failure_hook(routine, what);
}

void set_panicked(const char* routine) noexcept { set_error_text("User function panicked: ", routine); }

// The routine table, kept static so that nothing with a destructor lives in
// the frame while R, which may raise, registers it; cleared once R has its
// own copies.
struct RoutineTable {
    std::vector<std::string> names;
    std::vector<R_CallMethodDef> entries;
};
RoutineTable& routine_table() {
    static RoutineTable table;
    return table;
}

void prepare_routine_table() {
    const Metadata meta = get_brevanta_metadata();
    RoutineTable& t = routine_table();
    t.names.reserve(meta.functions.size());
    t.entries.reserve(meta.functions.size() + 1);
    for (const auto& f : meta.functions) t.names.emplace_back(f.c_name);
    for (std::size_t i = 0; i < meta.functions.size(); ++i)
        t.entries.push_back(
            {t.names[i].c_str(), meta.functions[i].entry, static_cast<int>(meta.functions[i].args.size())});
    t.entries.push_back({nullptr, nullptr, 0});
}

}  // namespace brevanta::r

extern "C" attribute_visible void R_init_brevanta(DllInfo* dll) {
    using namespace brevanta::r;
    // No C++ exception may reach R's loader: the table is prepared in C++,
    // and only a plain flag leaves the try block.
    bool prepared = false;
    try {
        install_failure_hook();
        brevanta::set_interrupt_poll(user_interrupted);
        prepare_routine_table();
        prepared = true;
    } catch (...) {
        routine_table() = RoutineTable{};
    }
    if (!prepared) Rf_error("brevanta could not register its routines: not enough memory");
    unwind_token();
    R_registerRoutines(dll, nullptr, routine_table().entries.data(), nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, FALSE);
    routine_table() = RoutineTable{};
}
