# GlyphDump: `make run` builds the image and runs it on QEMU firmware;
# `make test` runs the host tests and the firmware tests. Both install what is
# missing first. BUILD (default build/) holds every build and what they make.
ARCH ?= ia32
ALL_ARCHS := ia32 x64 aarch64 arm
# `make test` covers every architecture unless ARCH is given.
TEST_ARCHS ?= $(if $(filter command line environment,$(origin ARCH)),$(ARCH),$(ALL_ARCHS))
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

.PHONY: all deps image images host run test clean sign fuzz lint bench

all: image

deps:
	@scripts/install-deps.sh

$(ROOT)/%/build.ninja: | deps
	@cmake -S . -B $(ROOT)/$* -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/uefi-$*.cmake >/dev/null

# Build output goes to stderr, so that `make run` prints the application's text alone.
image: deps $(ROOT)/$(ARCH)/build.ninja
	@ninja -C $(ROOT)/$(ARCH) --quiet >&2

images: deps $(foreach A,$(TEST_ARCHS),$(ROOT)/$(A)/build.ninja)
	@for a in $(TEST_ARCHS); do ninja -C $(ROOT)/$$a --quiet >&2 || exit 1; done

# RUN_FLAGS go to the runner (--keep DIR, --timeout S, ...), ARGS to the image;
# EXPECT=FILE compares the output with FILE, PNG=OUT draws the glyph;
# SECURE_BOOT=1 runs under enforced Secure Boot (DB_CERT=FILE: your own db);
# IMAGE=FILE runs another image (a signed copy, say).
IMAGE ?= $(ROOT)/$(ARCH)/GlyphDump.efi
run: image
	@tools/glyphdump-run --arch $(ARCH) --image "$(IMAGE)" \
	  $(if $(EXPECT),--expect "$(EXPECT)") $(if $(PNG),--png "$(PNG)") \
	  $(if $(filter-out 0,$(SECURE_BOOT)),--secure-boot) $(if $(DB_CERT),--db-cert "$(DB_CERT)") \
	  $(RUN_FLAGS) \
	  $(if $(ARGS),-- $(ARGS))

host: deps
	@cmake -S . -B $(ROOT)/host -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DIMAGE_ROOT=$(ROOT) \
	  -DFUZZ_TEST_SECONDS=$(FUZZ_TEST_SECONDS) "-DFIRMWARE_ARCHS=$(subst $(eval) ,;,$(strip $(TEST_ARCHS)))" >/dev/null
	@ninja -C $(ROOT)/host --quiet >&2

test: images host
	cd $(ROOT)/host && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(ROOT)

# Signs the image for Secure Boot: make sign KEY=db.key CERT=db.crt [ARCH=x64]
sign: image
	@if [ -z "$(KEY)" ] || [ -z "$(CERT)" ]; then \
	  echo "make sign needs KEY=<private key> CERT=<certificate>, both PEM" >&2; exit 2; fi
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

# Figures: image sizes, host cost of Print and the report, firmware boot times.
# The benchmark program has a build of its own: only bench needs Google Benchmark.
bench: images
	@cmake -S . -B $(ROOT)/bench -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DGLYPHDUMP_BENCH=ON >/dev/null
	@ninja -C $(ROOT)/bench --quiet >&2
	scripts/bench.py $(TEST_ARCHS)
