/* A PKCS#11 module for tests: forwards every call to the module named by
 * KVIRN_P11FAULT_TARGET and injects the faults listed in KVIRN_P11FAULT, such as
 *   C_Sign=BUFFER_TOO_SMALL*2;C_GetSlotList=count:65537;C_Logout=null
 * Each entry is FUNCTION=ACTION[*N]; with *N the action applies to the first N calls it
 * concerns, else to all. Actions:
 *   null              the function-list entry is NULL
 *   rv:X              return X without calling the target
 *   after:X           call the target, then return X
 *   BUFFER_TOO_SMALL  C_Sign, C_GetSlotList, C_GetMechanismList: a call with an output buffer
 *                     answers CKR_BUFFER_TOO_SMALL (C_Sign with the real length, the lists
 *                     with a count one larger)
 *   count:N           C_GetSlotList: the count query answers N
 *   siglen:N          C_Sign: the length query answers N; for N below the real length the
 *                     signature comes back as its last N bytes
 *   grow              C_GetAttributeValue: a value read reports one byte more than it got
 *   garbage-cert      C_GetAttributeValue: every CKA_VALUE read comes back as 0xFF bytes
 * The rules are read again at every C_GetFunctionList. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <p11-kit/pkcs11.h>

#define EXPORT __attribute__((visibility("default")))

/* K_NULL is acted on while the function list is built; the other kinds are looked up by the
   wrappers when a call arrives. */
enum kind { K_NULL, K_RV, K_AFTER, K_SMALL, K_COUNT, K_SIGLEN, K_GROW, K_GARBAGE };

struct rule {
    char name[48];
    enum kind kind;
    unsigned long long arg;
    /* Counted down by take(); 0 means used up, and the entry stays in the table. */
    long times; /* -1: every call */
};

/* Entries past the 32nd are ignored. The remaining counts live here, so they carry over from call
   to call until the rules are parsed again. */
static struct rule rules[32];
static int nrules;
static void *target_lib;
/* NULL until a target has been loaded and has handed over its list; after that the same target is
   kept for the life of the process. */
static CK_FUNCTION_LIST_PTR target;
/* The copy given to the caller, so the target's own table is left unchanged. */
static CK_FUNCTION_LIST list;

/* Returns the first match even when its count is used up, so a second entry of the same name and
   kind is not reached: with "C_Sign=rv:5*1;C_Sign=rv:6" the first call returns 5 and later ones go
   to the target. */
static struct rule *rule_for(const char *name, enum kind kind) {
    for (int i = 0; i < nrules; i++)
        if (rules[i].kind == kind && strcmp(rules[i].name, name) == 0) return &rules[i];
    return NULL;
}

/* Whether the rule applies to this call; counts the call. */
static int take(struct rule *r) {
    /* Accepts NULL so that callers can pass the result of rule_for directly. */
    if (r == NULL || r->times == 0) return 0;
    if (r->times > 0) r->times--;
    return 1;
}

/* Works on a copy because it cuts the text by writing zero bytes into it. "C_Sign=siglen:64*2"
   becomes name "C_Sign", times 2, arg 64 and action "siglen". Returns 0 for an entry it rejects. */
static int parse_rule(const char *s, size_t len, struct rule *r) {
    char buf[128];
    if (len >= sizeof buf) return 0;
    memcpy(buf, s, len);
    buf[len] = 0;
    char *eq = strchr(buf, '=');
    /* The name must leave room for its terminator, 47 characters at most, or the strcpy below
       would overrun the field. */
    if (eq == NULL || (size_t)(eq - buf) >= sizeof r->name) return 0;
    *eq = 0;
    strcpy(r->name, buf);
    char *action = eq + 1;
    r->times = -1;
    /* The star has to be cut before the colon: cutting at the colon first would end the action
       there, and the count behind the argument would not be found. */
    char *star = strchr(action, '*');
    if (star != NULL) {
        *star = 0;
        r->times = strtol(star + 1, NULL, 10);
    }
    char *colon = strchr(action, ':');
    if (colon != NULL) {
        *colon = 0;
        /* Base 0 accepts decimal and hexadecimal, so rv:0x150 and rv:336 are the same. */
        r->arg = strtoull(colon + 1, NULL, 0);
    }
    static const struct { const char *name; enum kind kind; } kinds[] = {
        {"null", K_NULL},       {"rv", K_RV},         {"after", K_AFTER}, {"BUFFER_TOO_SMALL", K_SMALL},
        {"count", K_COUNT},     {"siglen", K_SIGLEN}, {"grow", K_GROW},   {"garbage-cert", K_GARBAGE},
    };
    for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; i++)
        if (strcmp(action, kinds[i].name) == 0) {
            r->kind = kinds[i].kind;
            return 1;
        }
    /* Only this entry is dropped; the rest of the list still applies. */
    fprintf(stderr, "p11fault: unknown action %s\n", action);
    return 0;
}

/* Starts the table afresh, which also renews the counts of limited rules. */
static void parse_rules(void) {
    nrules = 0;
    const char *s = getenv("KVIRN_P11FAULT");
    while (s != NULL && *s != 0 && nrules < (int)(sizeof rules / sizeof rules[0])) {
        size_t len = strcspn(s, ";");
        /* The slot is kept only when parsing succeeds; a rejected entry's slot is filled by the
           next one. Empty entries, as in ";;", are skipped. */
        if (len > 0 && parse_rule(s, len, &rules[nrules])) nrules++;
        s += len;
        if (*s == ';') s++;
    }
}

/* Generic faults around a forwarded call. */
#define PRE(fn)                                                        \
    do {                                                               \
        struct rule *r_ = rule_for(#fn, K_RV);                         \
        if (take(r_)) return (CK_RV)r_->arg;                           \
    } while (0)
/* Returns on both paths, so it has to be the last statement of a wrapper. An "after" rule replaces
   the target's result whether that was success or an error. */
#define POST(fn, rv)                                                   \
    do {                                                               \
        struct rule *r_ = rule_for(#fn, K_AFTER);                      \
        if (take(r_)) return (CK_RV)r_->arg;                           \
        return (rv);                                                   \
    } while (0)
/* The w_ prefix is what WRAP relies on below. When an "rv" rule fires, the target is not called
   and the count of an "after" rule is left alone. */
#define FORWARD(fn, params, args)                                      \
    static CK_RV w_##fn params {                                       \
        PRE(fn);                                                       \
        CK_RV rv = target->fn args;                                    \
        POST(fn, rv);                                                  \
    }

/* Parameters and arguments each come in their own parentheses, so that the commas inside do not
   split the macro's arguments. */
FORWARD(C_Initialize, (void *a), (a))
FORWARD(C_Finalize, (void *a), (a))
FORWARD(C_GetInfo, (CK_INFO_PTR i), (i))
FORWARD(C_GetSlotInfo, (CK_SLOT_ID s, CK_SLOT_INFO_PTR i), (s, i))
FORWARD(C_GetTokenInfo, (CK_SLOT_ID s, CK_TOKEN_INFO_PTR i), (s, i))
FORWARD(C_OpenSession, (CK_SLOT_ID s, CK_FLAGS f, void *a, CK_NOTIFY n, CK_SESSION_HANDLE_PTR h), (s, f, a, n, h))
FORWARD(C_CloseSession, (CK_SESSION_HANDLE h), (h))
FORWARD(C_Login, (CK_SESSION_HANDLE h, CK_USER_TYPE u, CK_UTF8CHAR_PTR p, CK_ULONG n), (h, u, p, n))
FORWARD(C_Logout, (CK_SESSION_HANDLE h), (h))
FORWARD(C_FindObjectsInit, (CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR t, CK_ULONG n), (h, t, n))
FORWARD(C_FindObjects, (CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR o, CK_ULONG m, CK_ULONG_PTR n), (h, o, m, n))
FORWARD(C_FindObjectsFinal, (CK_SESSION_HANDLE h), (h))
FORWARD(C_SignInit, (CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k), (h, m, k))

static CK_RV list_call(const char *name, CK_RV (*fn)(CK_ULONG, CK_ULONG_PTR, CK_ULONG_PTR), CK_ULONG first,
                       CK_ULONG_PTR out, CK_ULONG_PTR count) {
    struct rule *r = rule_for(name, K_RV);
    if (take(r)) return (CK_RV)r->arg;
    /* The target is not asked at all: with count:65537 the caller is told 65537 entries, and its
       next call, now with a buffer, goes on to the target. */
    if (out == NULL && take(rule_for(name, K_COUNT))) {
        *count = (CK_ULONG)rule_for(name, K_COUNT)->arg;
        return CKR_OK;
    }
    if (out != NULL && take(rule_for(name, K_SMALL))) {
        /* The real count is asked for without a buffer, so the caller's buffer stays untouched. A
           target with 3 entries makes the answer 4. */
        CK_ULONG real = 0;
        CK_RV rv = fn(first, NULL, &real);
        if (rv != CKR_OK) return rv;
        *count = real + 1;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_RV rv = fn(first, out, count);
    r = rule_for(name, K_AFTER);
    if (take(r)) return (CK_RV)r->arg;
    return rv;
}

/* Takes the flag as CK_ULONG, so that this and mech_list fit the one function type list_call
   accepts; the cast narrows it back. */
static CK_RV slot_list(CK_ULONG present, CK_ULONG_PTR out, CK_ULONG_PTR count) {
    return target->C_GetSlotList((CK_BBOOL)present, out, count);
}
static CK_RV w_C_GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR out, CK_ULONG_PTR count) {
    return list_call("C_GetSlotList", slot_list, present, out, count);
}
static CK_RV mech_list(CK_ULONG slot, CK_ULONG_PTR out, CK_ULONG_PTR count) {
    return target->C_GetMechanismList(slot, out, count);
}
static CK_RV w_C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR out, CK_ULONG_PTR count) {
    return list_call("C_GetMechanismList", mech_list, slot, out, count);
}

static CK_RV w_C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    PRE(C_GetAttributeValue);
    CK_RV rv = target->C_GetAttributeValue(h, o, t, n);
    /* Runs only after a successful read. Rules are taken per attribute, not per call, so "grow*1"
       changes just the first attribute that came back with a value. */
    for (CK_ULONG i = 0; rv == CKR_OK && i < n; i++) {
        if (t[i].pValue == NULL || t[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
        /* The overwrite comes before the length grows; the other way round it would write one byte
           more than the target returned. */
        if (t[i].type == CKA_VALUE && take(rule_for("C_GetAttributeValue", K_GARBAGE)))
            memset(t[i].pValue, 0xFF, t[i].ulValueLen);
        if (take(rule_for("C_GetAttributeValue", K_GROW))) t[i].ulValueLen++;
    }
    POST(C_GetAttributeValue, rv);
}

static CK_RV w_C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG_PTR siglen) {
    PRE(C_Sign);
    /* Looked up but not yet taken, so that a length query does not use up the count and the
       signing call after it still meets the same rule. */
    struct rule *sl = rule_for("C_Sign", K_SIGLEN);
    if (sig != NULL && take(rule_for("C_Sign", K_SMALL))) {
        /* Asking only for the length leaves the signing operation active under PKCS#11, so the
           caller can call again with a larger buffer. */
        CK_ULONG real = 0;
        CK_RV rv = target->C_Sign(h, data, len, NULL, &real);
        if (rv != CKR_OK) return rv;
        *siglen = real;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (sl == NULL || sl->times == 0) {
        CK_RV rv = target->C_Sign(h, data, len, sig, siglen);
        POST(C_Sign, rv);
    }
    if (sig == NULL) {
        CK_RV rv = target->C_Sign(h, data, len, NULL, siglen);
        if (rv == CKR_OK) *siglen = (CK_ULONG)sl->arg;
        POST(C_Sign, rv);
    }
    /* Only a call with an output buffer counts against siglen. */
    take(sl);
    CK_BYTE buf[8192];
    /* The whole signature goes to a local buffer first, because the caller's may have been sized
       from the false length. */
    CK_ULONG real = sizeof buf;
    CK_RV rv = target->C_Sign(h, data, len, buf, &real);
    if (rv != CKR_OK) return rv;
    /* With a real length of 256, N=100 gives 100 and the copy starts at byte 156. N=300 or N=0
       gives all 256, although the length query answered N. */
    CK_ULONG want = sl->arg > 0 && sl->arg < real ? (CK_ULONG)sl->arg : real;
    if (*siglen < want) {
        *siglen = want;
        return CKR_BUFFER_TOO_SMALL;
    }
    memcpy(sig, buf + (real - want), want);
    *siglen = want;
    POST(C_Sign, CKR_OK);
}

/* The target is loaded on the first successful call; later calls only read the rules again and
   rebuild the list. */
EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
    if (out == NULL) return CKR_ARGUMENTS_BAD;
    parse_rules();
    if (target == NULL) {
        const char *path = getenv("KVIRN_P11FAULT_TARGET");
        if (path == NULL) return CKR_GENERAL_ERROR;
        target_lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (target_lib == NULL) return CKR_GENERAL_ERROR;
        CK_RV (*get)(CK_FUNCTION_LIST_PTR_PTR) = (CK_RV(*)(CK_FUNCTION_LIST_PTR_PTR))dlsym(target_lib, "C_GetFunctionList");
        if (get == NULL) return CKR_GENERAL_ERROR;
        CK_RV rv = get(&target);
        if (rv != CKR_OK || target == NULL) {
            /* Back to NULL, so that the next call tries the load again. */
            target = NULL;
            return rv != CKR_OK ? rv : CKR_GENERAL_ERROR;
        }
    }
    /* Starting from the target's list restores entries nulled by earlier rules, and functions
       without a wrapper go straight to the target. */
    list = *target;
    /* Otherwise a caller asking through the list would get the target's own table and bypass the
       faults. */
    list.C_GetFunctionList = C_GetFunctionList;
#define WRAP(fn) list.fn = w_##fn
    WRAP(C_Initialize);
    WRAP(C_Finalize);
    WRAP(C_GetInfo);
    WRAP(C_GetSlotList);
    WRAP(C_GetSlotInfo);
    WRAP(C_GetTokenInfo);
    WRAP(C_GetMechanismList);
    WRAP(C_OpenSession);
    WRAP(C_CloseSession);
    WRAP(C_Login);
    WRAP(C_Logout);
    WRAP(C_GetAttributeValue);
    WRAP(C_FindObjectsInit);
    WRAP(C_FindObjects);
    WRAP(C_FindObjectsFinal);
    WRAP(C_SignInit);
    WRAP(C_Sign);
    /* Has to follow the WRAP lines, which would fill the nulled entries again. A count on a null
       rule has no effect here. */
    for (int i = 0; i < nrules; i++) {
        if (rules[i].kind != K_NULL) continue;
#define NULLIFY(fn) if (strcmp(rules[i].name, #fn) == 0) list.fn = NULL
        NULLIFY(C_Initialize); NULLIFY(C_Finalize); NULLIFY(C_GetInfo); NULLIFY(C_GetSlotList);
        NULLIFY(C_GetSlotInfo); NULLIFY(C_GetTokenInfo); NULLIFY(C_GetMechanismList); NULLIFY(C_OpenSession);
        NULLIFY(C_CloseSession); NULLIFY(C_Login); NULLIFY(C_Logout); NULLIFY(C_GetAttributeValue);
        NULLIFY(C_FindObjectsInit); NULLIFY(C_FindObjects); NULLIFY(C_FindObjectsFinal); NULLIFY(C_SignInit);
        NULLIFY(C_Sign);
    }
    *out = &list;
    return CKR_OK;
}
