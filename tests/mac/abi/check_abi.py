#!/usr/bin/env python3
"""Checks the Apple ABI facts of src/mac/abi.h (and the x86-64 rule for struct results in
src/mac/objc.h) against what clang emits for an Apple target, and that objc_try.mm compiles for
it as Objective-C++. Usage: check_abi.py CLANG SOURCE_DIR TARGET"""

import os
import re
import subprocess
import sys
import tempfile

clang, src, target = sys.argv[1:4]
oracle = os.path.join(src, "tests", "mac", "abi", "oracle.m")
passed = failed = 0


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print(f"ok   {target} {name}")
    else:
        failed += 1
        print(f"FAIL {target} {name} {detail}")


def ir(*defines):
    return subprocess.run([clang, "-target", target, "-x", "objective-c", "-fblocks", "-O0", "-S",
                           "-emit-llvm", "-o", "-"] + [f"-D{d}" for d in defines] + [oracle],
                          check=True, capture_output=True, text=True).stdout


def macros():
    out = subprocess.run([clang, "-target", target, "-x", "c", "-dM", "-E",
                          os.path.join(src, "src", "mac", "abi.h")],
                         check=True, capture_output=True, text=True).stdout
    defs = {}
    for line in out.splitlines():
        m = re.match(r"#define (ORVEL_\w+) (.*)", line)
        if m:
            defs[m.group(1)] = m.group(2)

    def value(name):
        text = defs[name]
        while True:  # expand the header's own names
            expanded = re.sub(r"ORVEL_\w+", lambda m: defs[m.group(0)], text)
            if expanded == text:
                break
            text = expanded
        if '"' in text:
            return "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', text))
        return eval(text)
    return value


def method_types(text):
    return [s.replace("\\00", "") for s in
            re.findall(r'@OBJC_METH_VAR_TYPE_[.\w]* = [^\n]*c"([^"]*)"', text)]


value = macros()

for define, macro in (("ORACLE_BOOL_GETTER", "ORVEL_BOOL_GETTER_TYPES"),
                      ("ORACLE_INTEGER_GETTER", "ORVEL_INTEGER_GETTER_TYPES"),
                      ("ORACLE_OBJECT_ACTION", "ORVEL_OBJECT_ACTION_TYPES")):
    types = method_types(ir(define))
    check(f"{macro} is {value(macro)}", types == [value(macro)], f"clang wrote {types}")

# The delegate methods the backend builds at run time, declared as AppKit and WebKit declare them.
for macro, method, body in (
        ("ORVEL_OBJECT_PREDICATE_TYPES", "(BOOL)windowShouldClose:(id)sender", "return 1;"),
        ("ORVEL_REOPEN_TYPES", "(BOOL)applicationShouldHandleReopen:(id)app hasVisibleWindows:(BOOL)f",
         "return 1;"),
        ("ORVEL_TERMINATE_TYPES", "(unsigned long)applicationShouldTerminate:(id)sender",
         "return 0;"),
        ("ORVEL_TWO_OBJECTS_ACTION_TYPES", "(void)webView:(id)view startURLSchemeTask:(id)task", ""),
        ("ORVEL_THREE_OBJECTS_ACTION_TYPES",
         "(void)webView:(id)view didFailProvisionalNavigation:(id)navigation withError:(id)error",
         ""),
        ("ORVEL_DECISION_TYPES",
         "(void)webView:(id)view decidePolicyForNavigationAction:(id)action "
         "decisionHandler:(void (^)(long))handler", ""),
        ("ORVEL_PANEL_TYPES",
         "(void)webView:(id)view runJavaScriptConfirmPanelWithMessage:(id)message "
         "initiatedByFrame:(id)frame completionHandler:(void (^)(BOOL))handler", ""),
        ("ORVEL_PROMPT_TYPES",
         "(void)webView:(id)view runJavaScriptTextInputPanelWithPrompt:(id)prompt "
         "defaultText:(id)text initiatedByFrame:(id)frame "
         "completionHandler:(void (^)(id))handler", ""),
        ("ORVEL_CREATE_VIEW_TYPES",
         "(id)webView:(id)view createWebViewWithConfiguration:(id)configuration "
         "forNavigationAction:(id)action windowFeatures:(id)features", "return 0;")):
    types = method_types(ir(f"ORACLE_METHOD={method}", f"ORACLE_BODY={body}"))
    check(f"{macro} is {value(macro)}", types == [value(macro)], f"clang wrote {types}")

block = ir("ORACLE_BLOCK")
flags = value("ORVEL_BLOCK_IS_GLOBAL") | value("ORVEL_BLOCK_HAS_SIGNATURE")
literal = re.search(r"@__block_literal_global = [^\n]*@_NSConcreteGlobalBlock, i32 (\d+),", block)
check(f"global block flags are {flags:#x}", literal and int(literal.group(1)) == flags,
      f"clang wrote {literal.group(1) if literal else 'no global block'}")
signature = value("ORVEL_OBJECT_BLOCK_SIGNATURE")
check(f"block signature is {signature}", f'c"{signature}\\00"' in block)

filter_signature = value("ORVEL_OBJECT_FILTER_BLOCK_SIGNATURE")
check(f"filter block signature is {filter_signature}",
      f'c"{filter_signature}\\00"' in ir("ORACLE_FILTER_BLOCK"))

rect_signature = value("ORVEL_RECT_BLOCK_SIGNATURE")
check(f"drawing handler signature is {rect_signature}",
      f'c"{rect_signature}\\00"' in ir("ORACLE_RECT_BLOCK"))

sends = ir("ORACLE_SENDS")
bounds = re.search(r"define[^\n]*@oracle_bounds.*?\n}", sends, re.S).group(0)
origin = re.search(r"define[^\n]*@oracle_origin.*?\n}", sends, re.S).group(0)
x86 = target.startswith("x86_64")
# objc.h: on x86-64 an aggregate over 16 bytes comes back through objc_msgSend_stret; arm64 has
# only objc_msgSend.
check("a 32-byte result goes through " + ("objc_msgSend_stret" if x86 else "objc_msgSend"),
      ("@objc_msgSend_stret" in bounds) == x86)
check("a 16-byte result goes through objc_msgSend", "@objc_msgSend_stret" not in origin and
      "@objc_msgSend" in origin)

with tempfile.TemporaryDirectory() as tmp:
    r = subprocess.run([clang + "++" if not clang.endswith("++") else clang, "-target", target,
                        "-std=c++20", "-x", "objective-c++", "-fobjc-exceptions", "-Wall",
                        "-Wextra", "-Werror", "-Wno-stdlibcxx-not-found", "-c", "-I", os.path.join(src, "src"),
                        os.path.join(src, "src", "mac", "objc_try.mm"),
                        "-o", os.path.join(tmp, "objc_try.o")], capture_output=True, text=True)
    check("objc_try.mm compiles as Objective-C++", r.returncode == 0, r.stderr.strip())

print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
