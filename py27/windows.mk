# Cross-builds CPython 2.7 for Windows x64 with mingw-w64 (POSIX thread model)
# from its release tree: python27.dll, python.exe and a few extension modules.
# The source lists are read from the tree's own PCbuild/*.vcxproj, so the build
# holds the same files as the release's Visual Studio build.
#
# Usage: make -f windows.mk SRC=<Python-2.7.x tree> BUILD=<object folder> [-j N]
# Results in BUILD: python27.dll, libpython27.dll.a, python.exe, $(PYDS:=.pyd).

SRC ?= .
BUILD ?= build
HOST := x86_64-w64-mingw32
CC := $(HOST)-gcc-posix
WINDRES := $(HOST)-windres

# The extension modules built beside the DLL. The project's tests and the
# embedding program import only _ctypes (they drive the hooks library through
# it); the others let CPython's own tests of ctypes, sockets and select, the C
# API, unicodedata and multiprocessing run on this line.
PYDS := _ctypes _ctypes_test _socket select unicodedata _testcapi _multiprocessing

# PC/pyconfig.h sets MS_WIN64 only under _MSC_VER; without it gcc would build a
# 32-bit layout (SIZEOF_VOID_P 4). Every embedder and .pyd needs it too.
# -fwrapv and -fno-strict-aliasing: CPython 2.7's signed overflow checks and
# object casts rely on both, as its configure script gives them to gcc.
# BUILD/shim comes first so that `#include <Windows.h>` and `<MSTcpIP.h>` find
# mingw's lower-case headers on a case-sensitive file system.
CPPFLAGS := -DMS_WIN64 -DNDEBUG -DWIN32 -I$(BUILD)/shim -I$(SRC)/Include -I$(SRC)/PC
CFLAGS := -O2 -fwrapv -fno-strict-aliasing
LDFLAGS := -s
CORE_CPPFLAGS := -DPy_BUILD_CORE -DPy_ENABLE_SHARED -D_USRDLL -DMS_DLL_ID='"2.7"' \
                 -I$(SRC)/Python -I$(SRC)/Modules/zlib

# sources_of PROJECT: the C files of PCbuild/PROJECT.vcxproj, relative to SRC.
sources_of = $(subst \,/,$(shell sed -n 's/.*<ClCompile Include="\.\.\\\([^"]*\.c\)".*/\1/p' \
                                 $(SRC)/PCbuild/$(1).vcxproj))
objects_of = $(patsubst %.c,$(BUILD)/$(1)/%.o,$(2))

CORE_SOURCES := $(call sources_of,pythoncore)
CORE_OBJECTS := $(call objects_of,core,$(CORE_SOURCES)) $(BUILD)/core/version.res.o

# _ctypes' project builds the Visual Studio copy of libffi, whose Win64 part is
# MASM; the tarball's own libffi has the same call in gas (src/x86/win64.S).
LIBFFI := $(SRC)/Modules/_ctypes/libffi
CTYPES_SOURCES := $(filter-out %/libffi_msvc/ffi.c %/libffi_msvc/prep_cif.c %/libffi_msvc/win32.c,\
                               $(call sources_of,_ctypes)) \
                  $(patsubst $(SRC)/%,%,$(addprefix $(LIBFFI)/src/,prep_cif.c x86/ffi.c))
_ctypes_OBJECTS := $(call objects_of,_ctypes,$(CTYPES_SOURCES)) $(BUILD)/_ctypes/win64.o
# mingw's long double is the x87 80-bit type, MSVC's is double: ctypes'
# c_longdouble and libffi's FFI_TYPE_LONGDOUBLE must be the 8 bytes the Windows
# ABI passes.
$(BUILD)/_ctypes/%.o: PYD_EXTRA := -mlong-double-64 -DX86_WIN64 -DFFI_BUILDING \
                                   -I$(BUILD)/libffi -I$(LIBFFI)/include -I$(LIBFFI)/src/x86
_ctypes_LIBS := -lole32 -loleaut32 -luuid
# Its test functions take and return long double through ctypes: the same 8 bytes.
$(BUILD)/_ctypes_test/%.o: PYD_EXTRA := -mlong-double-64
_ctypes_test_LIBS := -loleaut32

$(foreach pyd,$(filter-out _ctypes,$(PYDS)),\
  $(eval $(pyd)_OBJECTS := $(call objects_of,$(pyd),$(call sources_of,$(pyd)))))
_socket_LIBS := -lws2_32
select_LIBS := -lws2_32
_multiprocessing_LIBS := -lws2_32

all: $(BUILD)/python27.dll $(BUILD)/python.exe $(PYDS:%=$(BUILD)/%.pyd)

$(BUILD)/shim/Windows.h $(BUILD)/shim/MSTcpIP.h:
	mkdir -p $(@D)
	echo '#include <$(shell echo $(@F) | tr A-Z a-z)>' >$@
SHIMS := $(BUILD)/shim/Windows.h $(BUILD)/shim/MSTcpIP.h

$(BUILD)/core/%.o: $(SRC)/%.c | $(SHIMS)
	@mkdir -p $(@D)
	$(CC) $(CPPFLAGS) $(CORE_CPPFLAGS) $(CFLAGS) -c $< -o $@

# sys.winver: the DLL's string resource 1000, which PC/dl_nt.c reads at load.
# The release's own resource script needs a header its Visual Studio build writes.
$(BUILD)/core/version.res.o:
	@mkdir -p $(@D)
	printf 'STRINGTABLE\nBEGIN\n  1000, "2.7"\nEND\n' >$(BUILD)/core/version.rc
	$(WINDRES) $(BUILD)/core/version.rc -o $@

$(BUILD)/python27.dll: $(CORE_OBJECTS)
	$(CC) -shared $(LDFLAGS) -o $@ $^ -Wl,--out-implib,$(BUILD)/libpython27.dll.a \
	      -lws2_32 -ladvapi32 -lshell32 -luser32 -lversion

$(BUILD)/libpython27.dll.a: $(BUILD)/python27.dll

$(BUILD)/python.exe: $(call objects_of,exe,$(call sources_of,python)) $(BUILD)/libpython27.dll.a
	$(CC) $(LDFLAGS) -o $@ $^

$(BUILD)/exe/%.o: $(SRC)/%.c | $(SHIMS)
	@mkdir -p $(@D)
	$(CC) $(CPPFLAGS) $(CFLAGS) -c $< -o $@

# libffi's headers, as its configure script would write them for x86_64 Windows.
$(BUILD)/libffi/ffi.h: $(LIBFFI)/include/ffi.h.in
	@mkdir -p $(@D)
	sed -e 's/@TARGET@/X86_WIN64/' -e 's/@HAVE_LONG_DOUBLE@/0/' \
	    -e 's/@HAVE_LONG_DOUBLE_VARIANT@/0/' -e 's/@FFI_EXEC_TRAMPOLINE_TABLE@/0/' \
	    -e 's/@VERSION@/3.1/' $< >$@
$(BUILD)/libffi/fficonfig.h:
	@mkdir -p $(@D)
	printf '%s\n' '#define HAVE_ALLOCA 1' '#define HAVE_MEMCPY 1' '#define STDC_HEADERS 1' \
	  '#define SIZEOF_DOUBLE 8' '#define SIZEOF_LONG_DOUBLE 8' \
	  '#ifdef LIBFFI_ASM' '#define FFI_HIDDEN(name)' '#else' '#define FFI_HIDDEN' '#endif' >$@
LIBFFI_HEADERS := $(BUILD)/libffi/ffi.h $(BUILD)/libffi/fficonfig.h

$(BUILD)/_ctypes/win64.o: $(LIBFFI)/src/x86/win64.S $(LIBFFI_HEADERS)
	@mkdir -p $(@D)
	$(CC) $(PYD_EXTRA) -c $< -o $@

# An extension module: its objects, against python27.dll's import library.
# libgcc comes in statically, so a .pyd needs no runtime DLL of mingw's.
define pyd_rules
$(BUILD)/$(1)/%.o: $(SRC)/%.c | $(SHIMS) $(if $(filter _ctypes,$(1)),$(LIBFFI_HEADERS))
	@mkdir -p $$(@D)
	$(CC) $(CPPFLAGS) $$(PYD_EXTRA) $(CFLAGS) -c $$< -o $$@
$(BUILD)/$(1).pyd: $$($(1)_OBJECTS) $(BUILD)/libpython27.dll.a
	$(CC) -shared $(LDFLAGS) -static-libgcc -o $$@ $$^ $$($(1)_LIBS)
endef
$(foreach pyd,$(PYDS),$(eval $(call pyd_rules,$(pyd))))

.PHONY: all
