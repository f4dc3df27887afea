// Terminal attributes of the message writer and the saved terminal settings.
#include "ks/imsg_term.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "ks/envutl.h"
#include "ks/ks_product.h"
#include "ks/pfm.h"
#include "ks/testing.h"
#include "base/ks_hold.h"

// terminfo last: its header defines short macros of its own.
#include <term.h>

namespace {

using ks_detail::hold;

constexpr int attr_count = 6;
constexpr int raise_sigttou = 27;

struct term_state {
    bool have_term = false;
    std::string name;
    bool present[attr_count] = {};
    std::string strings[attr_count];
    termios saved{};
    bool saved_ok = false;
    bool exit_registered = false;
    std::FILE* stream = nullptr;  // the stream tputs writes to
};

term_state& ts() {
    static term_state t;
    return t;
}

void on_sigttou(int) {
    // A background process that changes terminal settings gets SIGTTOU, which stops it by default.
    // Raising instead leaves setup() at once for the PFM_CATCH in imsg_init_term.
    pfm_raise(raise_sigttou);
}

void reset_at_exit(int, void*) {
    imsg_reset_term();
}

// A terminfo string capability, or null when the entry has none.
const char* capability(const char* id) {
    char* s = tigetstr(const_cast<char*>(id));
    // tigetstr has two failure values: -1 for a name that is not a string capability, null for one
    // the entry lacks.
    if (s == nullptr || s == reinterpret_cast<char*>(-1)) return nullptr;
    return s;
}

void set_attr(term_state& t, imsg_term_attr which, const char* s) {
    t.present[which] = s != nullptr;
    t.strings[which] = s != nullptr ? s : "";
}

// Each enter string is taken only when the entry has the matching exit
// string: a style switched on that cannot be switched off again would stay
// on the terminal after the message.
void load_attrs(term_state& t, const char* (*lookup)(const char*)) {
    struct pair {
        imsg_term_attr exit, enter;
        const char *exit_cap, *enter_cap;
    };
    const pair pairs[] = {
        {IMSG_TERM_EXIT_ATTRIBUTES, IMSG_TERM_ENTER_BOLD, "sgr0", "bold"},
        {IMSG_TERM_EXIT_STANDOUT, IMSG_TERM_ENTER_STANDOUT, "rmso", "smso"},
        {IMSG_TERM_EXIT_UNDERLINE, IMSG_TERM_ENTER_UNDERLINE, "rmul", "smul"},
    };
    for (const pair& p : pairs) {
        // Without rmso, for example, smso is not even looked up and both count as absent.
        const char* exit = lookup(p.exit_cap);
        set_attr(t, p.exit, exit);
        set_attr(t, p.enter, exit != nullptr ? lookup(p.enter_cap) : nullptr);
    }
}

void setup(term_state& t) {
    char term[256];
    if (getenv_safe("TERM", term, sizeof term, nullptr) == nullptr) return;
    if (ks_no_bold()) return;
    {
        // The inner block limits the lock to the saved settings, which savettysettings and
        // restorettysettings also touch.
        hold lock(&ks_product_crit);
        t.saved_ok = tcgetattr(1, &t.saved) == 0;
    }
    // Registered once even if the terminal is set up again, and before setupterm, so the settings
    // are restored at exit even when TERM has no usable entry.
    if (!t.exit_registered) {
        t.exit_registered = true;
        pfm_on_exit(reset_at_exit, nullptr);
    }
    int err = 0;
    if (setupterm(term, 1, &err) != 0) return;  // ERR: no usable entry
    t.name = term;
    t.have_term = true;
    load_attrs(t, capability);
}

}  // namespace

void imsg_init_term() {
    term_state& t = ts();
    // At the message layer's initialisation the real standard output is
    // still the process's stdout.
    if (isatty(fileno(stdout)) == 0) return;
    bool handler = pfm_is_inited() != 0;
    pfm_signal_t previous = nullptr;
    if (handler) previous = pfm_signal(SIGTTOU, on_sigttou);
    PFM_TRY {
        setup(t);
    }
    PFM_CATCH(status) {
        // After SIGTTOU the process goes on without attributes; another status is raised again.
        // The old handler is put back before that, because nothing after pfm_raise runs here, and
        // clearing handler keeps the code below from restoring it twice.
        t.have_term = false;
        if (handler) pfm_signal(SIGTTOU, previous);
        handler = false;
        if (status != raise_sigttou) pfm_raise(status);
        pfm_enable();
    }
    PFM_END;
    if (handler) {
        pfm_inhibit();
        pfm_signal(SIGTTOU, previous);
        pfm_enable();
    }
}

void imsg_reset_term() {
    bool handler = pfm_is_inited() != 0;
    pfm_signal_t previous = nullptr;
    // With SIGTTOU ignored, tcsetattr also goes through from the background instead of stopping
    // the process, which matters at exit.
    if (handler) previous = pfm_signal(SIGTTOU, SIG_IGN);
    PFM_TRY {
        restorettysettings();
    }
    PFM_CATCH(status) {
        (void)status;
        pfm_enable();
    }
    PFM_END;
    if (handler) pfm_signal(SIGTTOU, previous);
}

void savettysettings() {
    hold lock(&ks_product_crit);
    term_state& t = ts();
    // A failed read clears saved_ok, so an older copy is not restored later.
    t.saved_ok = tcgetattr(1, &t.saved) == 0;
}

void restorettysettings() {
    hold lock(&ks_product_crit);
    term_state& t = ts();
    if (!t.saved_ok) return;
    pfm_inhibit();
    // TCSADRAIN lets output already written reach the terminal before the settings change.
    tcsetattr(1, TCSADRAIN, &t.saved);
    pfm_enable();
}

void forgetttysettings() {
    hold lock(&ks_product_crit);
    ts().saved_ok = false;
}

int imsg_putchar(int c) {
    // tputs passes its callback only the character, so the target stream travels through
    // term_state; when none is set, stdout is used.
    std::FILE* f = ts().stream != nullptr ? ts().stream : stdout;
    return std::fputc(c, f);
}

void imsg_term_put_attr(std::FILE* stream, imsg_term_attr attr) {
    hold lock(&ks_product_crit);
    term_state& t = ts();
    int i = static_cast<int>(attr);
    // An attribute out of range or absent from the terminal prints nothing, so callers need not
    // ask imsg_have_term first.
    if (!t.have_term || i < 0 || i >= attr_count || !t.present[i]) return;
    t.stream = stream;
    tputs(t.strings[i].c_str(), 1, imsg_putchar);
    t.stream = nullptr;
}

int imsg_have_term() {
    hold lock(&ks_product_crit);
    return ts().have_term ? 1 : 0;
}

void imsg_term_set_for_test(const char* const strings[6]) {
    hold lock(&ks_product_crit);
    term_state& t = ts();
    // Null strings switch attributes off altogether; a null entry marks just that attribute
    // absent. Entries are stored as given, without the enter and exit pairing of load_attrs.
    t.have_term = strings != nullptr;
    for (int i = 0; i < attr_count; ++i)
        set_attr(t, static_cast<imsg_term_attr>(i), strings != nullptr ? strings[i] : nullptr);
}

void imsg_term_load_for_test(const char* (*lookup)(const char* capability)) {
    hold lock(&ks_product_crit);
    term_state& t = ts();
    t.have_term = true;
    load_attrs(t, lookup);
}
