#!/usr/bin/python3
"""Checks every Objective-C message the Apple program sends against the macOS SDK.

    check_sdk.py --sdk /path/to/sdk --target arm64-apple-macos13.0 --root /path/to/repo
    check_sdk.py ... --self-test
    check_sdk.py ... --with-self-test

The backend in src/mac is plain C++ over the Objective-C runtime, so no compiler sees its messages
as messages. This reads them back out of clang's AST (msg_send<R>(receiver, sel("x:"), args...),
raw casts of objc_msgSend, cls("Name"), class_addMethod, hand-declared C prototypes) and holds each
against the SDK's own declarations, parsed once per target as one Objective-C translation unit.
--sdk is an SDK whose framework Headers are links or folders (the build's view of it, not a copy
that flattened them into files). The SDK has no WebKit headers: the WebKit API the backend uses is
declared in webkit_api.h beside this file, transcribed from Apple's WebKit documentation. What the
code does on purpose that the SDK cannot confirm is listed, with its guard, in deliberate.json.

Prints one `file:line: problem` line per problem and a summary line; exits 1 when there is any.
--self-test instead seeds one mistake of each kind into an in-memory copy of src/mac/objc.cc and
exits 1 unless every one is reported. --with-self-test does both on the one SDK parse, printing
both summary lines, and exits 1 when either fails.
"""
import argparse
import ctypes
import itertools
import json
import os
import re
import sys
import tempfile
from collections import defaultdict

import clang.cindex as ci

LLVM = '/usr/lib/llvm-19'
LIBCLANG = f'{LLVM}/lib/libclang-19.so.1'
ci.Config.set_library_file(LIBCLANG)
# libclang is reached through a symlink, so it cannot find its own builtin headers by itself.
RESOURCE_DIR = f'{LLVM}/lib/clang/19'
K, T = ci.CursorKind, ci.TypeKind
# The oldest macOS the program runs on: the version in --target (arm64-apple-macos13.0).
DEPLOYMENT = (13, 0, 0)
HERE = os.path.dirname(os.path.abspath(__file__))

# The SDK side: everything the backend reaches. The SDK has WebKit only as a link stub, so WebKit's
# API comes from our own transcription of Apple's documentation (webkit_api.h, beside this file).
UMBRELLA = r'''
#import <AppKit/AppKit.h>
#import <Carbon/Carbon.h>
#import <Network/Network.h>
#import <QuartzCore/QuartzCore.h>
#import <dispatch/dispatch.h>
#import <objc/runtime.h>
#import <objc/message.h>
#import <Block.h>
#import "webkit_api.h"
'''

# Precompiled once per run: the standard headers dominate every source's parse. (It could hide a
# missing standard #include, which the real build reports. nlohmann/json stays out: loading it
# from a PCH costs more than parsing it in the one file that uses it.)
PREFIX = ''.join(f'#include <{h}>\n' for h in (
    'algorithm', 'array', 'atomic', 'chrono', 'cmath', 'cstdint', 'cstring', 'expected',
    'filesystem', 'fstream', 'functional', 'map', 'memory', 'mutex', 'optional', 'shared_mutex',
    'string', 'string_view', 'thread', 'unordered_map', 'vector'))


class Unresolved(Exception):
    pass


# ---- ABI classes ----------------------------------------------------------------------------------

INTS = {T.BOOL, T.CHAR_U, T.UCHAR, T.CHAR16, T.CHAR32, T.USHORT, T.UINT, T.ULONG, T.ULONGLONG,
        T.UINT128, T.CHAR_S, T.SCHAR, T.WCHAR, T.SHORT, T.INT, T.LONG, T.LONGLONG, T.INT128, T.ENUM}
FLOATS = {T.HALF, T.FLOAT, T.DOUBLE, T.LONGDOUBLE, T.FLOAT128}
POINTERS = {T.POINTER, T.BLOCKPOINTER, T.OBJCOBJECTPOINTER, T.OBJCID, T.OBJCCLASS, T.OBJCSEL,
            T.NULLPTR, T.LVALUEREFERENCE, T.RVALUEREFERENCE, T.MEMBERPOINTER}


def abi(t):
    """How a value of type t travels in a call: (class, size, the scalars of a struct)."""
    t = t.get_canonical()
    if t.kind == T.VOID:
        return ('void', 0, ())
    if t.kind in INTS:
        return ('integer', t.get_size(), ())
    if t.kind in FLOATS:
        return ('floating', t.get_size(), ())
    if t.kind in POINTERS:
        return ('pointer', t.get_size(), ())
    if t.kind == T.RECORD:
        if t.get_size() < 0:
            return ('incomplete struct', 0, ())
        return ('struct', t.get_size(), tuple(s for f in t.get_fields() for s in scalars(abi(f.type))))
    if t.kind == T.CONSTANTARRAY:
        return ('array', t.get_size(), (abi(t.element_type),))
    return (t.kind.spelling.lower(), t.get_size(), ())


def scalars(a):
    if a[0] == 'struct':
        return list(a[2])
    if a[0] == 'array':
        element = a[2][0]
        return scalars(element) * (a[1] // element[1] if element[1] > 0 else 0)
    return [a[:2]]


def show(a):
    if a[0] == 'void':
        return 'void'
    text = f'{a[0]} {a[1]}'
    if a[0] == 'struct':
        text += ' of ' + ', '.join(f'{a[2].count(k)}x {k[0]} {k[1]}' for k in sorted(set(a[2])))
    return text


def result_fits(code, sdk):
    # Dropping an integer, pointer or floating result is harmless; a struct result needs its
    # storage (x8 on arm64, the hidden pointer on x86-64), and inventing a result reads garbage.
    if code[0] == 'void':
        return sdk[0] != 'struct'
    return code == sdk


def bare_encoding(types):
    # Stack offsets and frame sizes depend on the compiler that wrote them; the runtime only
    # dispatches on the types, so only the type characters are compared.
    return re.sub(r'\d+', '', types)


# ---- availability ---------------------------------------------------------------------------------

class _Version(ctypes.Structure):
    _fields_ = [('major', ctypes.c_int), ('minor', ctypes.c_int), ('subminor', ctypes.c_int)]


class _String(ctypes.Structure):  # CXString without the bindings' disposal on collection
    _fields_ = [('data', ctypes.c_void_p), ('flags', ctypes.c_uint)]


class _Platform(ctypes.Structure):
    _fields_ = [('platform', _String), ('introduced', _Version), ('deprecated', _Version),
                ('obsoleted', _Version), ('unavailable', ctypes.c_int), ('message', _String)]


# The bindings do not wrap platform availability; a second handle on the library keeps these
# prototypes apart from the ones the bindings install.
_lib = ctypes.CDLL(LIBCLANG)
_lib.clang_getCursorPlatformAvailability.argtypes = [
    ci.Cursor, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
    ctypes.POINTER(_Platform), ctypes.c_int]
_lib.clang_disposeCXPlatformAvailability.argtypes = [ctypes.POINTER(_Platform)]
_lib.clang_getCString.argtypes = [_String]
_lib.clang_getCString.restype = ctypes.c_char_p


def introduced_on_macos(cursor, _cache={}):
    """The macOS version a declaration came in, or None when it names none."""
    if cursor.hash not in _cache:
        platforms = (_Platform * 10)()
        count = _lib.clang_getCursorPlatformAvailability(cursor, None, None, None, None,
                                                         platforms, 10)
        found = None
        for p in platforms[:min(count, 10)]:
            if _lib.clang_getCString(p.platform) == b'macos' and p.introduced.major >= 0:
                found = tuple(max(v, 0) for v in (p.introduced.major, p.introduced.minor,
                                                  p.introduced.subminor))
            _lib.clang_disposeCXPlatformAvailability(ctypes.byref(p))
        _cache[cursor.hash] = found
    return _cache[cursor.hash]


def newer(*versions):
    """The latest of the versions past the deployment target, if any is."""
    later = [v for v in versions if v and v > DEPLOYMENT]
    return max(later) if later else None


def version_text(v):
    return '.'.join(map(str, v[:2] if v[2] == 0 else v))


# ---- the SDK --------------------------------------------------------------------------------------

class Container:
    """An @interface, a category or a @protocol."""

    def __init__(self, kind, name, cursor):
        self.kind, self.name, self.cursor = kind, name, cursor
        self.superclass, self.protocols, self.methods = None, [], defaultdict(list)


class Method:
    def __init__(self, selector, is_class, container, cursor):
        self.selector, self.is_class, self.container, self.cursor = selector, is_class, container, cursor
        self._sig = None

    @property
    def sig(self):
        if self._sig is None:
            self._sig = (abi(self.cursor.result_type),
                         [abi(a.type) for a in self.cursor.get_arguments()])
        return self._sig

    def name(self):
        c = self.container
        return f"{'+' if self.is_class else '-'}[{f'<{c.name}>' if c.kind == 'protocol' else c.name} " \
               f'{self.selector}]'

    def introduced(self):
        return newer(introduced_on_macos(self.cursor), introduced_on_macos(self.container.cursor))

    def result_class(self, receiver):
        """The class of the object this method returns, when its declaration says."""
        t = self.cursor.result_type
        if t.spelling == 'instancetype':
            return receiver
        t = t.get_canonical()
        if t.kind == T.OBJCOBJECTPOINTER:
            decl = t.get_pointee().get_declaration()
            if decl.kind == K.OBJC_INTERFACE_DECL:
                return decl.spelling
        return None


class Sdk:
    def __init__(self, tu):
        self.tu = tu
        self.classes, self.protocols = {}, {}
        self.categories = defaultdict(list)
        self.by_selector = defaultdict(list)
        self.functions, self.variables = {}, {}
        kinds = {K.OBJC_INTERFACE_DECL: 'class', K.OBJC_CATEGORY_DECL: 'category',
                 K.OBJC_PROTOCOL_DECL: 'protocol'}
        for c in tu.cursor.get_children():
            if c.kind in kinds:
                self.add(kinds[c.kind], c)
            elif c.kind == K.FUNCTION_DECL:
                self.functions.setdefault(c.spelling, c)
            elif c.kind == K.VAR_DECL:
                self.variables.setdefault(c.spelling, c)

    def add(self, kind, cursor):
        box = Container(kind, cursor.spelling, cursor)
        extended = None
        for c in cursor.get_children():
            if c.kind == K.OBJC_SUPER_CLASS_REF:
                box.superclass = c.spelling
            elif c.kind == K.OBJC_CLASS_REF and kind == 'category' and extended is None:
                extended = box.name = c.spelling
            elif c.kind == K.OBJC_PROTOCOL_REF:
                box.protocols.append(c.spelling)
            elif c.kind in (K.OBJC_INSTANCE_METHOD_DECL, K.OBJC_CLASS_METHOD_DECL):
                m = Method(c.spelling, c.kind == K.OBJC_CLASS_METHOD_DECL, box, c)
                box.methods[(m.selector, m.is_class)].append(m)
                self.by_selector[m.selector].append(m)
        if kind == 'class':
            self.classes[box.name] = box
        elif kind == 'category':
            self.categories[box.name].append(box)
        else:
            self.protocols.setdefault(box.name, box)

    def lookup(self, cls, selector, is_class):
        """The declarations a message to cls (or to an instance of it) reaches, most derived first."""
        found, seen, name = [], set(), cls
        while name in self.classes and not found:
            boxes = [self.classes[name]] + self.categories[name]
            for b in boxes:
                found += b.methods.get((selector, is_class), [])
            todo = [p for b in boxes for p in b.protocols]
            while todo and not found:
                p = todo.pop()
                if p in self.protocols and p not in seen:
                    seen.add(p)
                    found += self.protocols[p].methods.get((selector, is_class), [])
                    todo += self.protocols[p].protocols
            name = self.classes[name].superclass
        if not found and is_class and cls in self.classes:
            # A class object also answers its root class's instance methods.
            root = cls
            while self.classes[root].superclass in self.classes:
                root = self.classes[root].superclass
            found = self.lookup(root, selector, False)
        return found


# ---- the program ----------------------------------------------------------------------------------

def key(c):
    loc = c.location
    return (loc.file.name if loc.file else '', loc.line, loc.column, c.spelling)


def where(c, root):
    loc = c.location
    return f'{os.path.relpath(loc.file.name, root) if loc.file else "?"}:{loc.line}'


def expressions(c):
    return [k for k in c.get_children() if k.kind.is_expression()]


def strip(c):
    """The expression under implicit conversions, parentheses, casts and string_view wrapping."""
    while True:
        kids = expressions(c)
        if len(kids) == 1 and (c.kind in (K.UNEXPOSED_EXPR, K.PAREN_EXPR, K.CSTYLE_CAST_EXPR,
                                          K.CXX_STATIC_CAST_EXPR, K.CXX_REINTERPRET_CAST_EXPR,
                                          K.CXX_CONST_CAST_EXPR, K.CXX_FUNCTIONAL_CAST_EXPR)
                               or c.kind == K.CALL_EXPR and c.referenced is not None
                               and c.referenced.kind == K.CONSTRUCTOR):
            c = kids[0]
        else:
            return c


def args_of(call):
    return list(call.get_arguments())


def callee_is(call, name):
    """A call of orvel::mac::name, or of the C function name."""
    r = call.referenced
    if call.kind != K.CALL_EXPR or r is None or r.spelling != name:
        return False
    scope = r.semantic_parent
    if scope is not None and scope.kind == K.NAMESPACE:
        return scope.spelling == 'mac' and scope.semantic_parent.spelling == 'orvel'
    return True


def initializer(decl):
    kids = expressions(decl)
    return kids[-1] if kids else None


class Program:
    """What the backend's sources say, gathered from one target's parse."""

    def __init__(self, root):
        self.root = root
        self.mac = os.path.join(root, 'src', 'mac') + os.sep
        self.calls = {}                      # location -> (call, enclosing range-fors, function)
        self.calls_to = defaultdict(list)    # callee USR -> [(call, enclosing range-fors)]
        self.prototypes = {}                 # C-linkage name -> its declaration here
        self.defined = set()                 # C-linkage names the project defines itself
        self.varying = set()                 # variables assigned again, or given another class
        self.registered = defaultdict(set)   # USR of a method's C++ function -> its selectors
        self.own_classes = {}                # class built at run time -> its superclasses
        self.own_methods = defaultdict(set)  # selector added at run time -> classes it went to
        self.errors = []

    def add(self, tu):
        for d in tu.diagnostics:
            if d.severity >= ci.Diagnostic.Error:
                loc = d.location
                path = os.path.relpath(loc.file.name, self.root) if loc.file else tu.spelling
                self.errors.append(f'{path}:{loc.line}: parse error: {d.spelling}')
        self.walk(tu.cursor, (), None)

    def walk(self, cursor, loops, function):
        for c in cursor.get_children():
            if c.location.file is None or not c.location.file.name.startswith(self.mac):
                continue
            k = c.kind
            if k == K.BINARY_OPERATOR and c.binary_operator == ci.BinaryOperator.Assign or \
                    callee_is(c, 'object_setClass'):
                target = strip(expressions(c)[0] if k == K.BINARY_OPERATOR else args_of(c)[0])
                if target.kind == K.DECL_REF_EXPR:
                    self.varying.add(key(target.referenced))
            if k == K.CALL_EXPR and key(c) not in self.calls:
                self.calls[key(c)] = (c, loops, function)
                if c.referenced is not None:
                    self.calls_to[c.referenced.get_usr()].append((c, loops))
            elif k in (K.FUNCTION_DECL, K.VAR_DECL) and c.linkage == ci.LinkageKind.EXTERNAL and \
                    (c.mangled_name or '') in (c.spelling, '_' + c.spelling):
                if c.is_definition():
                    self.defined.add(c.spelling)
                else:
                    self.prototypes.setdefault(c.spelling, c)
            self.walk(c, loops + (c,) if k == K.CXX_FOR_RANGE_STMT else loops,
                      c if k in (K.FUNCTION_DECL, K.CXX_METHOD, K.CONSTRUCTOR, K.DESTRUCTOR,
                                 K.FUNCTION_TEMPLATE) else function)

    # -- what an expression can be, statically -----------------------------------------------------

    def environments(self, loops):
        """Each binding of the range-for variables whose ranges are written out in the code."""
        choices = []
        for loop in loops:
            var, rng = list(loop.get_children())[:2]
            items = self.elements(rng)
            if items is None:
                continue
            if var.kind == K.VAR_DECL:
                choices.append([{key(var): item} for item in items])
            else:  # a structured binding: one name per field of each element
                names = [b for b in var.get_children() if b.kind == K.UNEXPOSED_DECL]
                choices.append([{key(b): p for b, p in zip(names, expressions(strip(item)))}
                                for item in items])
        return [dict(kv for d in combo for kv in d.items()) for combo in itertools.product(*choices)]

    @staticmethod
    def elements(rng):
        e = strip(rng)
        if e.kind == K.DECL_REF_EXPR and e.referenced.kind == K.VAR_DECL and initializer(e.referenced):
            e = strip(initializer(e.referenced))
        return expressions(e) if e.kind == K.INIT_LIST_EXPR else None

    def values(self, expr, env, leaf, depth=0):
        """Every value expr can have, as leaf() reads it; Unresolved when the code hides it."""
        if depth > 12:
            raise Unresolved('the value is passed through too many hands')
        e = strip(expr)
        found = leaf(e, env, depth)
        if found is not None:
            return found
        if e.kind in (K.CXX_NULL_PTR_LITERAL_EXPR, K.GNU_NULL_EXPR):
            return [None]
        if e.kind == K.CONDITIONAL_OPERATOR:
            return [v for b in expressions(e)[1:] for v in self.values(b, env, leaf, depth + 1)]
        if e.kind == K.DECL_REF_EXPR:
            r = e.referenced
            if key(r) in env:
                return self.values(env[key(r)], env, leaf, depth + 1)
            if r.kind == K.PARM_DECL:
                return self.parameter(r, leaf, depth)
            if r.kind == K.VAR_DECL and initializer(r) is not None and key(r) not in self.varying:
                return self.values(initializer(r), env, leaf, depth + 1)
        if e.kind == K.MEMBER_REF_EXPR and expressions(e):  # a field of a row of a written table
            field = e.referenced
            fields = [f for f in field.semantic_parent.get_children() if f.kind == K.FIELD_DECL]
            rows = self.values(expressions(e)[0], env,
                               lambda x, env, d: [x] if x.kind == K.INIT_LIST_EXPR else None, depth + 1)
            if field in fields and all(r is not None for r in rows):
                return [v for r in rows
                        for v in self.values(expressions(r)[fields.index(field)], env, leaf, depth + 1)]
        raise Unresolved(f'`{e.spelling or e.kind.name.lower()}` is not a constant')

    def parameter(self, parm, leaf, depth):
        function = parm.semantic_parent
        index = [key(p) for p in function.get_arguments()].index(key(parm))
        if index == 1 and leaf == self.selector_leaf and self.registered.get(function.get_usr()):
            # The SEL argument of a method's implementation is the selector it was added under.
            return sorted(self.registered[function.get_usr()])
        sites = self.calls_to.get(function.get_usr(), [])
        if not sites:
            raise Unresolved(f'parameter `{parm.spelling}` of {function.spelling}() has no caller')
        return [v for call, loops in sites for env in self.environments(loops)
                for v in self.values(args_of(call)[index], env, leaf, depth + 1)]

    @staticmethod
    def string_leaf(e, env, depth):
        if e.kind == K.STRING_LITERAL:  # spelled with quotes, adjacent literals already joined
            text = e.spelling
            return [re.sub(r'\\(.)', r'\1', text[text.index('"') + 1:-1])]
        return None

    def selector_leaf(self, e, env, depth):
        return self.values(args_of(e)[0], env, self.string_leaf, depth + 1) if callee_is(e, 'sel') \
            else None

    def function_leaf(self, e, env, depth):
        if e.kind == K.DECL_REF_EXPR and e.referenced.kind == K.FUNCTION_DECL:
            return [e.referenced]
        if e.kind == K.UNARY_OPERATOR or e.kind == K.CALL_EXPR and len(args_of(e)) == 1:
            return self.values(expressions(e)[-1], env, self.function_leaf, depth + 1)  # &f, imp(&f)
        return None

    def strings(self, expr, env):
        return [v for v in self.values(expr, env, self.string_leaf) if v is not None]

    def selectors(self, expr, env):
        return [v for v in self.values(expr, env, self.selector_leaf) if v is not None]


# ---- the checks -----------------------------------------------------------------------------------

class Checker:
    def __init__(self, sdk, program, deliberate, arch):
        self.sdk, self.p = sdk, program
        self.deliberate = {section: {name: entry for name, entry in entries.items()
                                     if arch in entry.get('targets', [arch])}
                           for section, entries in deliberate.items() if isinstance(entries, dict)}
        self.used = set()
        self.problems = {}  # text -> kind
        self.counts = defaultdict(set)

    def report(self, call_or_place, kind, text):
        place = call_or_place if isinstance(call_or_place, str) else where(call_or_place, self.p.root)
        self.problems.setdefault(f'{place}: {text}', kind)

    def excused(self, section, name):
        if name in self.deliberate.get(section, {}):
            self.used.add((section, name))
            return True
        return False

    def run(self):
        for e in self.p.errors:
            self.problems.setdefault(e, 'parse')
        calls = list(self.p.calls.values())
        adds = [c for c in calls if callee_is(c[0], 'class_addMethod')]
        # What the program builds at run time first: its classes, and which C++ function
        # implements which selector.
        for call, loops, _ in calls:
            if callee_is(call, 'objc_allocateClassPair'):
                supers = self.class_values(args_of(call)[0], {}) or [None]
                for name in self.each(call, loops, 1):
                    self.p.own_classes[name] = supers
        for call, loops, _ in adds:
            self.added_method(call, loops, check=False)
        for call, loops, function in calls:
            if function is not None and function.spelling in ('msg_send', 'sel', 'cls') and \
                    function.semantic_parent.spelling == 'mac':
                continue  # the typed layer's own plumbing forwards whatever it is given
            if callee_is(call, 'sel'):
                self.selector_use(call, loops)
            elif callee_is(call, 'msg_send') or self.raw_send(call):
                self.send(call, loops)
            elif any(callee_is(call, f) for f in ('cls', 'objc_getClass', 'objc_lookUpClass')):
                self.class_lookup(call, loops)
            elif callee_is(call, 'objc_getProtocol'):
                for name in self.each(call, loops, 0):
                    if name not in self.sdk.protocols and not self.excused('classes', name):
                        self.report(call, 'class', f'protocol `{name}` is not in the SDK')
        for call, loops, _ in adds:
            self.added_method(call, loops)
        self.prototypes()
        for section, entries in self.deliberate.items():
            for name in entries:
                if (section, name) not in self.used:
                    self.report('tools/sdkcheck/deliberate.json', 'deliberate',
                                f'{section} entry `{name}` is not needed by the code (remove it)')
        return self.problems

    def each(self, call, loops, index):
        """The strings argument `index` can be in every loop binding; reports what is hidden."""
        out = []
        for env in self.p.environments(loops):
            try:
                out += self.p.strings(args_of(call)[index], env)
            except Unresolved as e:
                self.report(call, 'unresolved', f'{call.spelling}(): cannot tell statically what it '
                                                f'names ({e})')
                return []
        return sorted(set(out))

    # -- classes -----------------------------------------------------------------------------------

    def class_values(self, expr, env):
        """Names of the classes a Class-valued expression can be."""
        return [r[0] for r in self.receivers(expr, env) if r and r[1]]

    def class_lookup(self, call, loops):
        for name in self.each(call, loops, 0):
            self.counts['classes'].add(name)
            if self.excused('classes', name):
                continue
            if name not in self.sdk.classes and name not in self.p.own_classes:
                self.report(call, 'class', f'class `{name}` is not in the SDK')
            elif name in self.sdk.classes and newer(introduced_on_macos(self.sdk.classes[name].cursor)):
                v = version_text(introduced_on_macos(self.sdk.classes[name].cursor))
                self.report(call, 'newer', f'class `{name}` is macOS {v}+, newer than the deployment '
                                           f'target, and not listed as guarded')

    def lineage(self, name):
        """The SDK classes a class (perhaps one built at run time) takes its methods from."""
        if name in self.sdk.classes:
            return [name]
        return [s for sup in self.p.own_classes.get(name, []) if sup for s in self.lineage(sup)]

    # -- selectors and sends -----------------------------------------------------------------------

    def selector_use(self, call, loops):
        for name in self.each(call, loops, 0):
            if name in self.sdk.by_selector or self.excused('selectors', name):
                continue
            if name not in self.p.own_methods:
                self.report(call, 'selector', f'no method `{name}` in the SDK')
            elif not self.excused('own_methods', name):
                self.report(call, 'selector', f'`{name}` is added at run time but is not in the SDK; '
                                              f'list it under own_methods with the SDK method it '
                                              f'stands in for')

    @staticmethod
    def raw_send(call):
        # reinterpret_cast<R (*)(id, SEL, A...)>(&objc_msgSend)(...), outside the typed layer.
        if call.kind != K.CALL_EXPR or call.referenced is not None or not expressions(call):
            return False
        inner = strip(expressions(call)[0])
        while inner.kind == K.UNARY_OPERATOR:
            inner = strip(expressions(inner)[0])
        return inner.kind == K.DECL_REF_EXPR and inner.spelling == 'objc_msgSend'

    @staticmethod
    def send_types(call):
        """(result, argument ABI classes, whether the receiver is a Class) as the code sends them."""
        if call.referenced is not None:  # msg_send<R, A...>: the specialisation says it all
            fn = call.referenced.type
        else:
            fn = expressions(call)[0].type.get_canonical().get_pointee()
        params = list(fn.argument_types())
        return abi(fn.get_result()), [abi(a) for a in params[2:]], params[0].spelling == 'Class'

    def receivers(self, expr, env, depth=0):
        """What a receiver is where the code makes it evident: [(class, is_class_object)], or [None]."""
        try:
            found = self.p.values(expr, env, self.receiver_leaf, depth)
        except Unresolved:
            return [None]
        return [r if r and (r[0] in self.sdk.classes or r[0] in self.p.own_classes) else None
                for r in found] or [None]

    def receiver_leaf(self, e, env, depth):
        if callee_is(e, 'cls'):
            return [(n, True) for n in self.p.strings(args_of(e)[0], env)]
        if callee_is(e, 'objc_allocateClassPair'):
            return [(n, True) for n in self.p.strings(args_of(e)[1], env)]
        if callee_is(e, 'msg_send'):  # alloc, init..., +sharedX: what the declaration returns
            out = []
            for receiver in self.receivers(args_of(e)[0], env, depth + 1):
                for name in self.p.selectors(args_of(e)[1], env):
                    results = {m.result_class(receiver[0] if receiver else None)
                               for m in self.methods_for(receiver, name) if receiver or not m.is_class}
                    out.append((results.pop(), False) if len(results) == 1 and None not in results
                               else None)
            return out
        return None

    def methods_for(self, receiver, selector):
        if receiver is None:
            return self.sdk.by_selector.get(selector, [])
        return [m for name in self.lineage(receiver[0])
                for m in self.sdk.lookup(name, selector, receiver[1])]

    def send(self, call, loops):
        args = args_of(call)
        result, params, class_receiver = self.send_types(call)
        for env in self.p.environments(loops):
            try:
                names = self.p.selectors(args[1], env)
            except Unresolved as e:
                self.report(call, 'unresolved', f'cannot tell statically which selector is sent ({e})')
                return
            for receiver in self.receivers(args[0], env):
                for name in names:
                    self.message(call, name, receiver, result, params, class_receiver)

    def message(self, call, selector, receiver, result, params, class_receiver):
        self.counts['messages'].add((key(call), selector))
        if len(params) != selector.count(':'):
            self.report(call, 'count', f'`{selector}` takes {selector.count(":")} argument(s); the '
                                       f'code sends {len(params)}')
            return
        if selector not in self.sdk.by_selector:
            return  # reported (or excused) where the selector is named
        candidates = self.methods_for(receiver, selector)
        if receiver is None and class_receiver:
            candidates = [m for m in candidates if m.is_class] or candidates
        if not candidates:
            owners = sorted({m.name() for m in self.sdk.by_selector[selector]})
            self.report(call, 'selector', f"{'class ' if receiver[1] else ''}`{receiver[0]}` has no "
                                          f"method `{selector}` (the SDK declares "
                                          f"{', '.join(owners[:4])})")
            return
        usable = [m for m in candidates if m.cursor.availability != ci.AvailabilityKind.NOT_AVAILABLE]
        fitting = [m for m in usable if result_fits(result, m.sig[0]) and m.sig[1] == params]
        if not fitting:
            shown = usable or candidates
            kind = 'result' if any(m.sig[1] == params for m in shown) else 'argument'
            declared = list(dict.fromkeys(f"{m.name()} ({', '.join(map(show, m.sig[1]))}) -> "
                                          f'{show(m.sig[0])}' for m in shown))
            self.report(call, kind, f"`{selector}` sent as ({', '.join(map(show, params))}) -> "
                                    f"{show(result)}; the SDK declares {'; '.join(declared[:3])}")
        elif all(m.introduced() for m in fitting) and not self.excused('newer', selector):
            first = min(fitting, key=Method.introduced)
            self.report(call, 'newer', f'{first.name()} is macOS {version_text(first.introduced())}+, '
                                       f'newer than the deployment target, and not listed as guarded')

    # -- methods added at run time -----------------------------------------------------------------

    def added_method(self, call, loops, check=True):
        args = args_of(call)
        try:
            targets = self.p.values(args[0], {}, self.target_leaf) or [(None, False)]
        except Unresolved:
            targets = [(None, False)]
        for env in self.p.environments(loops):
            try:
                names = self.p.selectors(args[1], env)
                types = self.p.strings(args[3], env)
                functions = [f for f in self.p.values(args[2], env, self.p.function_leaf) if f]
            except Unresolved as e:
                if check:
                    self.report(call, 'unresolved', f'class_addMethod(): cannot tell statically what '
                                                    f'is added ({e})')
                return
            for name in names:
                if not check:
                    for f in functions:
                        self.p.registered[f.get_usr()].add(name)
                    self.p.own_methods[name].update(cls for cls, _ in targets if cls)
                    continue
                self.counts['added'].add((key(call), name))
                for encoding in types:
                    self.encoding(call, name, encoding, targets, functions)

    def target_leaf(self, e, env, depth):
        """(class, is_metaclass) that class_addMethod adds to."""
        if callee_is(e, 'objc_allocateClassPair'):
            return [(n, False) for n in self.p.strings(args_of(e)[1], env)]
        if callee_is(e, 'cls'):
            return [(n, False) for n in self.p.strings(args_of(e)[0], env)]
        if callee_is(e, 'object_getClass'):
            base = strip(args_of(e)[0])
            if not callee_is(base, 'as_id'):
                raise Unresolved('the class of an object')
            return [(n, True) for n, _ in self.p.values(args_of(base)[0], env, self.target_leaf,
                                                         depth + 1)]
        return None

    def encoding(self, call, selector, types, targets, functions):
        model = selector
        if selector not in self.sdk.by_selector:
            if not self.excused('own_methods', selector):
                return  # reported where the selector is named
            model = self.deliberate['own_methods'][selector]['like']
        candidates = [m for cls, meta in targets if cls for ancestor in self.lineage(cls)
                      for m in self.sdk.lookup(ancestor, model, meta) or
                      self.sdk.lookup(ancestor, model, False)] or self.sdk.by_selector.get(model, [])
        fitting = [m for m in candidates
                   if bare_encoding(m.cursor.objc_type_encoding) == bare_encoding(types)]
        if not fitting:
            sdk = sorted({f'{m.name()} as {m.cursor.objc_type_encoding}' for m in candidates})
            self.report(call, 'encoding', f'`{selector}` is added with types "{types}"; the SDK '
                                          f"encodes {', '.join(sdk[:3])}")
            return
        for f in functions:  # the C++ function behind it must take what the runtime passes
            params = [abi(a) for a in f.type.argument_types()][2:]
            result = abi(f.type.get_result())
            if not any(m.sig == (result, params) for m in fitting):
                m = fitting[0]
                self.report(call, 'encoding', f"{f.spelling}() implements `{selector}` as "
                                              f"({', '.join(map(show, params))}) -> {show(result)}; "
                                              f"{m.name()} is ({', '.join(map(show, m.sig[1]))}) -> "
                                              f'{show(m.sig[0])}')

    # -- hand-declared C prototypes ----------------------------------------------------------------

    def prototypes(self):
        for name, mine in sorted(self.p.prototypes.items()):
            if name in self.p.defined:
                continue  # the project's own C entry points
            self.counts['prototypes'].add(name)
            if self.excused('functions', name):
                continue
            here = where(mine, self.p.root)
            function = mine.kind == K.FUNCTION_DECL
            theirs = (self.sdk.functions if function else self.sdk.variables).get(name)
            if theirs is None:
                self.report(here, 'prototype', f'`{name}` is declared by hand but the SDK has no such '
                                               f"{'function' if function else 'variable'}")
                continue
            if theirs.availability == ci.AvailabilityKind.NOT_AVAILABLE:
                self.report(here, 'prototype', f'the SDK marks `{name}` unavailable on this target')
                continue
            if newer(introduced_on_macos(theirs)):
                self.report(here, 'newer', f'`{name}` is macOS '
                                           f'{version_text(introduced_on_macos(theirs))}+, newer than '
                                           f'the deployment target, and not listed as guarded')
            if not function:
                if abi(mine.type) != abi(theirs.type):
                    self.report(here, 'prototype', f'`{name}` is declared as {show(abi(mine.type))}; '
                                                   f'the SDK has {show(abi(theirs.type))}')
                continue
            a = [abi(p.type) for p in mine.get_arguments()]
            b = [abi(p.type) for p in theirs.get_arguments()]
            if len(a) != len(b) or \
                    mine.type.is_function_variadic() != theirs.type.is_function_variadic():
                self.report(here, 'prototype', f'`{name}` is declared with {len(a)} parameter(s); the '
                                               f'SDK has {len(b)}')
                continue
            for i, (x, y) in enumerate(zip(a, b)):
                if x != y:
                    self.report(here, 'prototype', f'`{name}` parameter {i + 1} is {show(x)}; the SDK '
                                                   f'has {show(y)}')
            if abi(mine.result_type) != abi(theirs.result_type):
                self.report(here, 'prototype', f'`{name}` returns {show(abi(mine.result_type))}; the '
                                               f'SDK has {show(abi(theirs.result_type))}')


# ---- running --------------------------------------------------------------------------------------

class Target:
    """One architecture: the SDK parsed once, and the backend's sources parsed against it."""

    def __init__(self, sdk_path, triple, root, scratch):
        self.root, self.arch = root, triple.split('-')[0]
        self.index = ci.Index.create()
        # nlohmann/json without the rest of /usr/include.
        links = os.path.join(scratch, 'include')
        os.makedirs(links)
        os.symlink('/usr/include/nlohmann', os.path.join(links, 'nlohmann'))
        common = ['-resource-dir', RESOURCE_DIR, '-target', triple, '-isysroot', sdk_path]
        # As cmake/apple/toolchain.cmake builds them: libc++ 19 configured the way Apple does.
        self.cxx = common + ['-std=c++23', '-nostdinc++',
                             '-isystem', os.path.join(root, 'cmake', 'apple'),
                             '-isystem', f'{LLVM}/include/c++/v1', '-I' + os.path.join(root, 'src'),
                             '-DORVEL_TEST_SEAMS=1', '-isystem', links]
        prefix = os.path.join(scratch, 'prefix.hpp')
        self.pch = os.path.join(scratch, 'prefix.pch')
        self.index.parse(prefix, self.cxx + ['-x', 'c++-header'], [(prefix, PREFIX)],
                         ci.TranslationUnit.PARSE_INCOMPLETE).save(self.pch)
        umbrella = os.path.join(scratch, 'umbrella.m')
        self.sdk_tu = self.index.parse(umbrella, common + ['-x', 'objective-c', '-I', HERE],
                                       [(umbrella, UMBRELLA)])
        self.sdk = Sdk(self.sdk_tu)
        mac = os.path.join(root, 'src', 'mac')
        self.sources = sorted(os.path.join(d, f) for d in (mac, os.path.join(mac, 'panels'))
                              for f in os.listdir(d) if f.endswith(('.cc', '.mm')))
        self.tus = {}

    def parse(self, path, text=None):
        unsaved = [(path, text)] if text is not None else []
        if path.endswith('.mm'):
            return self.index.parse(path, self.cxx + ['-x', 'objective-c++'], unsaved)
        return self.index.parse(path, self.cxx + ['-x', 'c++', '-include-pch', self.pch], unsaved)

    def check(self, deliberate, seeded=None):
        """Problems (text -> kind) with the sources, or with `seeded` ({path: text}) in their place."""
        program = Program(self.root)
        for d in self.sdk_tu.diagnostics:
            if d.severity >= ci.Diagnostic.Error:
                program.errors.append(f'{d.location.file}:{d.location.line}: SDK parse error: '
                                      f'{d.spelling}')
        for path in self.sources:
            if seeded and path in seeded:
                tu = self.tus[path, 'seeded'] = self.parse(path, seeded[path])
            else:
                tu = self.tus.get(path) or self.tus.setdefault(path, self.parse(path))
            program.add(tu)
        checker = Checker(self.sdk, program, deliberate, self.arch)
        return checker, checker.run()


# One of each kind of mistake, appended to a copy of objc.cc; `seed:` names the kind expected on
# that line.
SEEDED = '''
#include "mac/objc.h"
extern "C" void* dispatch_get_global_queue(double identifier, unsigned long flags);  // seed:prototype
namespace orvel::mac {
enum class SeededCount : int { one = 1 };
void seeded_mistakes() {
  id array = msg_send<id>(cls("NSArray"), sel("array"));
  msg_send(array, sel("seededSelectorThatIsNowhere"));  // seed:selector
  msg_send<id>(array, sel("objectAtIndex:"), 1.0);  // seed:argument
  msg_send<id>(array, sel("objectAtIndex:"), SeededCount::one);  // seed:argument
  msg_send(msg_send<id>(cls("NSWindow"), sel("alloc")), sel("setTitle:"), CGRect{});  // seed:argument
  msg_send<CGFloat>(array, sel("count"));  // seed:result
  msg_send<id>(array, sel("objectAtIndex:"));  // seed:count
  (void)cls("NSSeededClassThatIsNowhere");  // seed:class
  class_addMethod(cls("NSObject"), sel("windowShouldClose:"), nullptr, "v24@0:8@16");  // seed:encoding
  msg_send(msg_send<id>(cls("NSApplication"), sel("sharedApplication")), sel("yieldActivationToApplication:"), kNil);  // seed:newer
}
}  // namespace orvel::mac
'''


def self_test(target, deliberate):
    """Seeds one mistake of each kind into a copy of objc.cc; returns (seeded, missed)."""
    path = os.path.join(target.root, 'src', 'mac', 'objc.cc')
    with open(path) as f:
        original = f.read().rstrip('\n') + '\n'
    first = original.count('\n') + 1
    expected = [(first + i, m.group(1)) for i, line in enumerate(SEEDED.split('\n'))
                for m in [re.search(r'// seed:(\w+)', line)] if m]
    _, problems = target.check(deliberate, {path: original + SEEDED})
    rel = os.path.relpath(path, target.root)
    missed = [(line, kind) for line, kind in expected
              if not any(text.startswith(f'{rel}:{line}: ') and k == kind
                         for text, k in problems.items())]
    for line, kind in missed:
        print(f'{rel}:{line}: the seeded {kind} mistake was not reported')
    return expected, missed


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--sdk', required=True, help='the macOS SDK')
    ap.add_argument('--target', required=True, help='a clang target, e.g. arm64-apple-macos13.0')
    ap.add_argument('--root', required=True, help='the repository')
    ap.add_argument('--deliberate', default=os.path.join(HERE, 'deliberate.json'))
    mode = ap.add_mutually_exclusive_group()
    mode.add_argument('--self-test', action='store_true',
                      help='only check that seeded mistakes are caught')
    mode.add_argument('--with-self-test', action='store_true',
                      help='check, then check that seeded mistakes are caught, on one SDK parse')
    opts = ap.parse_args()
    with open(opts.deliberate) as f:
        deliberate = json.load(f)
    failed = False
    with tempfile.TemporaryDirectory(prefix='sdkcheck-') as scratch:
        global DEPLOYMENT
        version = re.search(r'macos(\d+)\.(\d+)', opts.target)
        if not version:
            sys.exit(f'{opts.target}: the target names no macOS version')
        DEPLOYMENT = (int(version[1]), int(version[2]), 0)
        target = Target(os.path.abspath(opts.sdk), opts.target, os.path.abspath(opts.root), scratch)
        if not opts.self_test:
            checker, problems = target.check(deliberate)
            for text in sorted(problems):
                print(text)
            c = checker.counts
            print(f"sdk check ({target.arch}): {len(c['messages'])} messages, "
                  f"{len(c['classes'])} classes, {len(c['prototypes'])} prototypes, "
                  f"{len(c['added'])} added methods: "
                  f"{'clean' if not problems else f'{len(problems)} problem(s)'}", flush=True)
            failed = bool(problems)
        if opts.self_test or opts.with_self_test:
            # The sources parsed for the check are reused; only the seeded copy is parsed anew.
            expected, missed = self_test(target, deliberate)
            print(f'sdk self-test ({target.arch}): {len(expected)} seeded mistakes, '
                  f"{len(expected) - len(missed)} reported: {'ok' if not missed else 'FAILED'}")
            failed = failed or bool(missed)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
