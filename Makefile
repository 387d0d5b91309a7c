# GlyphDump: `make run` builds the image and runs it on QEMU firmware;
# `make test` runs the host tests and the firmware tests. Both install what is
# missing first. BUILD (default build/) holds every build and what they make.
ARCH ?= ia32
# The architectures and firmware families are the runner's records
# (tools/glyphdump/firmware.py); RECORDS asks them. That needs Python, which
# deps installs, so what reads them is expanded in recipes alone. Before then
# (here, and in the groups deps asks for) `all` stands for every architecture,
# and scripts/install-deps.sh resolves it, and the firmware, itself.
RECORDS = $(shell /usr/bin/python3 tools/glyphdump/firmware.py $(1))
# An architecture list with `all` resolved; for recipes. Every architecture is
# asked once, where a recipe first needs it, and kept.
EVERY_ARCH = $(eval EVERY_ARCH := $$(call RECORDS,--archs))$(EVERY_ARCH)
ARCHS_OF = $(if $(filter all,$(1)),$(EVERY_ARCH),$(1))
# FIRMWARE=edk2 or u-boot picks the family for run; without it the runner takes
# the architecture's own, edk2 where Debian has it.
FIRMWARE ?=
# `make test` covers every architecture unless ARCH is given, on each family.
TEST_ARCHS ?= $(if $(filter command line environment,$(origin ARCH)),$(ARCH),all)
BUILD ?= build
ROOT := $(abspath $(BUILD))
JOBS ?= $(shell nproc)
# How long each fuzz target runs: FUZZ_SECONDS for `make fuzz`, on every core;
# FUZZ_TEST_SECONDS for the short runs that `make test` makes through ctest.
FUZZ_SECONDS ?= 360
FUZZ_TEST_SECONDS ?= 6
# Any other FUZZ_ variable given, and FUZZ_SECONDS given to the short runs
# alone, is a slip (or an old name) that would go unheard: it stops make.
FUZZ_VARIABLES := FUZZ_SECONDS FUZZ_TEST_SECONDS
FUZZ_HELP := FUZZ_SECONDS sets how long make fuzz runs each target, FUZZ_TEST_SECONDS the short runs of make test
user_set = $(filter command line environment%,$(origin $(1)))
$(foreach V,$(filter-out $(FUZZ_VARIABLES),$(filter FUZZ_%,$(.VARIABLES))),\
  $(if $(call user_set,$(V)),$(error $(V) is not a variable of this Makefile: $(FUZZ_HELP))))
ifneq ($(and $(call user_set,FUZZ_SECONDS),$(filter test host,$(MAKECMDGOALS))),)
ifeq ($(filter fuzz,$(MAKECMDGOALS)),)
$(error FUZZ_SECONDS does not reach $(filter test host,$(MAKECMDGOALS)): $(FUZZ_HELP))
endif
endif
export GLYPHDUMP_BUILD := $(ROOT)
# ARCH= and FIRMWARE= the records do not have stop make here, named with
# the values they have, before anything is built or installed: a target that
# builds or boots one architecture takes one (not all), make run's family must
# be its architecture's, make lab's one of those it covers. Where no Python
# reads the records yet, the installer names the value once it has put Python
# there (firmware.py --needs).
GOALS = $(or $(MAKECMDGOALS),all)
ONE_ARCH_GOALS := all image run sign lint
CHECK_RECORDS = $(shell [ ! -x /usr/bin/python3 ] || \
  /usr/bin/python3 tools/glyphdump/firmware.py --check $(1) $(2) 2>&1)
ARCH_PROBLEM := $(strip $(if $(filter $(ONE_ARCH_GOALS) usb,$(GOALS)),$(call CHECK_RECORDS,\
  $(if $(filter $(ONE_ARCH_GOALS),$(GOALS)),--one) \
  $(if $(and $(FIRMWARE),$(filter run,$(GOALS))),--firmware $(FIRMWARE)),$(ARCH))))
TEST_ARCHS_PROBLEM := $(strip $(if $(filter images host test test-long bench lab mutants,$(GOALS)),\
  $(call CHECK_RECORDS,$(if $(and $(call user_set,FIRMWARE),$(filter lab,$(GOALS))),\
  --firmware $(FIRMWARE)),$(TEST_ARCHS))))
$(if $(or $(ARCH_PROBLEM),$(TEST_ARCHS_PROBLEM)),$(error $(or $(ARCH_PROBLEM),$(TEST_ARCHS_PROBLEM))))
# A LAVA server, its database and its worker are the machine's own.
ifneq ($(and $(filter lab,$(MAKECMDGOALS)),$(filter-out 0,$(SERVER))),)
ifneq ($(shell id -u),0)
$(error make lab SERVER=1 starts a LAVA server, its database and a worker, the machine's own: run it as root)
endif
endif

.PHONY: all deps image images host run test test-long clean sign fuzz lint bench usb keys lab \
	mutants report

all: image

# What each target needs installed, as scripts/install-deps.sh names it: one
# pass installs what the targets asked for need and is missing.
# firmware-ARCH is QEMU and every firmware family for ARCH, default-ARCH its
# own family alone.
BUILD_DEPS = $(addprefix build-,$(1))
DEPS_all = $(call BUILD_DEPS,$(ARCH))
DEPS_image = $(call BUILD_DEPS,$(ARCH))
DEPS_images = $(call BUILD_DEPS,$(TEST_ARCHS))
DEPS_run = $(call BUILD_DEPS,$(ARCH)) $(or $(FIRMWARE),default)-$(ARCH) $(if $(PNG),png) \
	   $(if $(filter-out 0,$(SECURE_BOOT)),sign)
# make test checks the lab's jobs with LAVA's schemas alone (lab-jobs); the
# dispatcher and labgrid (lab: hundreds of packages, a service) are for the
# lab's own targets, make test-long among them.
DEPS_test = $(call BUILD_DEPS,$(TEST_ARCHS)) host png sign usb lab-jobs browser \
	    $(addprefix firmware-,$(TEST_ARCHS))
DEPS_test-long = $(DEPS_test) lab
DEPS_usb = $(call BUILD_DEPS,$(ARCH)) usb $(if $(filter-out 0,$(SIGN)),sign)
DEPS_host = host
DEPS_sign = $(call BUILD_DEPS,$(ARCH)) sign
DEPS_keys = sign
DEPS_fuzz = host
DEPS_lint = $(call BUILD_DEPS,$(ARCH)) host lint
DEPS_bench = $(call BUILD_DEPS,$(TEST_ARCHS)) bench $(addprefix firmware-,$(TEST_ARCHS))
DEPS_lab = $(call BUILD_DEPS,$(TEST_ARCHS)) usb lab-jobs lab $(addprefix firmware-,$(TEST_ARCHS))
DEPS_mutants = $(DEPS_test) mutants
DEPS_report = $(if $(LOGS),png,$(call BUILD_DEPS,$(TEST_ARCHS)) png $(addprefix firmware-,$(TEST_ARCHS)))
# Where the installer can only print its command, that command names what a
# plain `make test` will need as well: one command as root serves both.
DEPS_LATER = $(foreach TEST_ARCHS,all,$(DEPS_test))
deps:
	@scripts/install-deps.sh build $(sort $(foreach goal,$(or $(MAKECMDGOALS),all),$(DEPS_$(goal)))) --also $(sort $(DEPS_LATER))

# Each architecture's build folder, where it has none yet.
CONFIGURE = for arch in $(1); do [ -f $(ROOT)/$$arch/build.ninja ] || \
	  cmake -S . -B $(ROOT)/$$arch -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/uefi-$$arch.cmake \
	    >/dev/null || exit $$?; done

# ninja --quiet on each folder given: the build's own output (warnings,
# failures) goes to stderr, so that `make run` prints the application's text
# alone; "no work to do." goes nowhere; the first failure stops it.
NINJA = for dir in $(1); do \
	  status=$$( { { ninja -C $$dir --quiet; echo $$? >&3; } | \
	             grep --line-buffered -vxF 'ninja: no work to do.' >&2; } 3>&1 ); \
	  [ "$$status" = 0 ] || exit $$status; done

image: deps
	@$(call CONFIGURE,$(ARCH))
	@$(call NINJA,$(ROOT)/$(ARCH))

images: deps
	@$(call CONFIGURE,$(call ARCHS_OF,$(TEST_ARCHS)))
	@$(call NINJA,$(addprefix $(ROOT)/,$(call ARCHS_OF,$(TEST_ARCHS))))

# RUN_FLAGS go to the runner (--keep DIR, --timeout S, ...), ARGS to the image;
# EXPECT=FILE compares the output with FILE, PNG=OUT draws the glyph;
# SECURE_BOOT=1 runs under enforced Secure Boot (DB_CERT=FILE: your own db);
# IMAGE=FILE runs another image (a signed copy, say).
IMAGE ?= $(ROOT)/$(ARCH)/GlyphDump.efi
run: image
	@tools/glyphdump-run --arch $(ARCH) $(if $(FIRMWARE),--firmware $(FIRMWARE)) --image "$(IMAGE)" \
	  $(if $(EXPECT),--expect "$(EXPECT)") $(if $(PNG),--png "$(PNG)") \
	  $(if $(filter-out 0,$(SECURE_BOOT)),--secure-boot) $(if $(DB_CERT),--db-cert "$(DB_CERT)") \
	  $(RUN_FLAGS) \
	  $(if $(ARGS),-- $(ARGS))

# Secure Boot keys, made once by `make keys` into KEYS, a folder of the user's
# outside the build tree (never overwritten); KEY= and CERT= (PEM) name a db
# key and certificate of your own instead, for make sign and make usb SIGN=1.
KEYS ?= $(or $(XDG_CONFIG_HOME),$(HOME)/.config)/glyphdump/secure-boot-keys
KEY ?= $(KEYS)/db.key
CERT ?= $(KEYS)/db.crt
SIGN ?= 0
# Stops a signing recipe when the db key or certificate is missing.
NEED_KEY = for file in "$(KEY)" "$(CERT)"; do [ -f "$$file" ] || { \
	  echo "no db key or certificate at $$file: make keys makes a set in $(KEYS)," \
	       "or give KEY=<private key> CERT=<certificate>, both PEM" >&2; exit 2; }; done
keys: deps
	@scripts/make-keys.sh "$(KEYS)"

# The stick for dd or any USB writer: make usb [ARCH=x64], or ARCH=all for one
# stick that boots on every architecture (build/all/glyphdump-usb.img).
# SIGN=1 signs every start-up image and GlyphDump on it with the db key and
# puts the db certificate there, in DER, as \GlyphDump.cer for the firmware's
# enrollment menu; never a private key.
USB_ARCHS = $(call ARCHS_OF,$(ARCH))
# $(call STICK,OUTPUT,ARCHS) writes a stick from the architectures' built images.
STICK = scripts/usb-image.py $(1) \
	  $(foreach A,$(2),$(A):$(ROOT)/$(A)/boot/StartGlyphDump.efi:$(ROOT)/$(A)/GlyphDump.efi)
usb: deps
	@$(call CONFIGURE,$(USB_ARCHS))
	@$(call NINJA,$(addprefix $(ROOT)/,$(USB_ARCHS)))
	@$(if $(filter-out 0,$(SIGN)),$(NEED_KEY))
	@$(call STICK,$(ROOT)/$(ARCH)/glyphdump-usb.img,$(USB_ARCHS)) \
	  $(if $(filter-out 0,$(SIGN)),--sign "$(KEY)" "$(CERT)")
	@echo "$(ROOT)/$(ARCH)/glyphdump-usb.img"

host: deps
	@cmake -S . -B $(ROOT)/host -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DIMAGE_ROOT=$(ROOT) \
	  -DFUZZ_TEST_SECONDS=$(FUZZ_TEST_SECONDS) "-DTEST_ARCHS=$(TEST_ARCHS)" \
	  "-DFIRMWARE_ARCHS=$(subst $(eval) ,;,$(strip $(call ARCHS_OF,$(TEST_ARCHS))))" >/dev/null
	@$(call NINJA,$(ROOT)/host)

# The tests boot the sticks of these, as `make usb` writes them: the stick
# test those of the records' stick pairs, the lab's runs others. TEST_STICKS
# writes them, as a recipe's commands each followed by &&.
USB_TEST_ARCHS = $(call ARCHS_OF,$(TEST_ARCHS))
TEST_STICKS = $(foreach A,$(USB_TEST_ARCHS),$(call STICK,$(ROOT)/$(A)/glyphdump-usb.img,$(A)) &&)
# With every architecture built, the stick for them all too.
ALL_STICK = $(if $(filter all,$(TEST_ARCHS)),$(call STICK,$(ROOT)/all/glyphdump-usb.img,$(call ARCHS_OF,all)) &&)
# $(call CTEST,SELECTION) writes the sticks the tests boot, then runs the tests
# ctest selects. Tests labelled `long` (each many boots: whole write logs,
# menus driven key by key) are kept out of `make test`'s budget; `make
# test-long` runs them, and CI runs both.
# make test runs one test more than there are cores unless JOBS is given: its
# tests spend part of their time waiting on QEMU's console and on their
# timeouts, and the one more keeps the cores busy meanwhile. (The long ones
# drive menus key by key: one a core.) CTEST_FLAGS= adds ctest options to
# either, a selection say: make test CTEST_FLAGS='-R tools.check'.
TEST_JOBS = $(if $(call user_set,JOBS),$(JOBS),$(shell echo $$(($$(nproc) + 1))))
# Each skip says why on its lines (scripts/ctest-reasons.py). The tests start
# the tools hundreds of times: Python keeps their compiled modules (in the
# __pycache__ folders git ignores) even where the caller's environment says
# not to, rather than compile them again at every start.
CTEST = @$(TEST_STICKS) $(ALL_STICK) PYTHONDONTWRITEBYTECODE= \
	  /usr/bin/python3 scripts/ctest-reasons.py $(ROOT)/host \
	  --output-on-failure $(1) $(CTEST_FLAGS)
test: images host
	$(call CTEST,-j $(TEST_JOBS) --label-exclude long)

test-long: images host
	$(call CTEST,-j $(JOBS) --label-regex long --no-tests=ignore)

clean:
	rm -rf $(ROOT)

# Signs the image for Secure Boot with the db key of make keys, or
# KEY=db.key CERT=db.crt of your own: make sign [ARCH=x64]
sign: image
	@$(NEED_KEY)
	scripts/sign.sh "$(KEY)" "$(CERT)" $(ROOT)/$(ARCH)/GlyphDump.efi \
	  $(ROOT)/$(ARCH)/signed/GlyphDump.efi

# Longer fuzzing runs, one target after the other on every core:
# make fuzz [FUZZ_SECONDS=600]. The corpus stays in $(BUILD)/host/fuzz-corpus
# and anything found in $(BUILD)/host/fuzz-artifacts/<target>.
fuzz: host
	@scripts/fuzz.py $(ROOT)/host print $(FUZZ_SECONDS) $(JOBS); a=$$?; \
	scripts/fuzz.py $(ROOT)/host report $(FUZZ_SECONDS) $(JOBS); b=$$?; \
	exit $$((a | b))

# clang-tidy and cppcheck over our sources, with the checks in .clang-tidy and scripts/lint.sh.
lint: host image
	scripts/lint.sh $(ROOT)

# Figures: image sizes, host cost of Print and the report, firmware boot times
# and what QEMU translates per start of each image (scripts/bench.py).
# The benchmark program has a build of its own: only bench needs Google Benchmark.
bench: images
	@cmake -S . -B $(ROOT)/bench -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DGLYPHDUMP_BENCH=ON >/dev/null
	@$(call NINJA,$(ROOT)/bench)
	scripts/bench.py $(call ARCHS_OF,$(TEST_ARCHS))

# The lab: every generated LAVA job with lava-run and the labgrid test, on QEMU
# for each pair and in their real-board forms on the stand-in boards (lab/);
# one line per job. SERVER=1 runs the QEMU jobs through a LAVA server and worker
# started here instead (lab/server.py installs, starts and stops them).
# Each job's cases judge the glyph by its family's file in tests/firmware/expected/,
# or by FILE with EXPECT=FILE; EXPECT=none checks soundness alone, which cannot
# judge the glyph. ARCH= and FIRMWARE= given pick the pairs; JOBS= given, how
# many run at once (on each worker, with SERVER=1); WORKERS=N (SERVER=1, default
# 1) starts N lava-workers, each with its own devices. Both run as root only.
LAB_EXPECT = $(if $(filter none,$(EXPECT)),--no-expect,$(if $(EXPECT),--expect "$(EXPECT)"))
LAB_FLAGS = --build $(ROOT) $(LAB_EXPECT) \
	    $(if $(call user_set,JOBS),--jobs $(JOBS)) \
	    $(if $(and $(filter-out 0,$(SERVER)),$(WORKERS)),--workers $(WORKERS)) \
	    $(if $(filter command line environment,$(origin ARCH)),--arch $(ARCH)) \
	    $(if $(filter command line environment,$(origin FIRMWARE)),--firmware $(FIRMWARE))
lab: images
	@$(TEST_STICKS) true
	@/usr/bin/python3 lab/$(if $(filter-out 0,$(SERVER)),server,run).py $(LAB_FLAGS)

# Faults planted one at a time in the lines changed since BASE (default: the
# merge base with main), or in the whole of PATHS="a b", each built and tested
# in a copy of the tree kept in $(BUILD)/mutants; prints those no test caught.
# SEED= repeats a run, MINUTES= is its budget (20).
mutants: images host
	@/usr/bin/python3 scripts/mutants.py --scratch $(ROOT)/mutants $(if $(BASE),--base $(BASE)) \
	  $(if $(SEED),--seed $(SEED)) $(if $(MINUTES),--minutes $(MINUTES)) $(PATHS)

# One page of every pair, build/report/index.html: each pair booted here, in
# parallel (JOBS= given, how many at once), or LOGS="a.log b.txt" read instead
# (a folder: a make lab run's results, $(BUILD)/lab/results); EXPECT=FILE
# compares every pair with FILE in place of its family's own answer.
report: $(if $(LOGS),deps,images)
	@tools/glyphdump-report --out $(ROOT)/report $(if $(LOGS),--logs $(LOGS)) \
	  $(if $(EXPECT),--expect "$(EXPECT)") $(if $(call user_set,JOBS),--jobs $(JOBS))
