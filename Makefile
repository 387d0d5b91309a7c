# GlyphDump: `make run` builds the image and runs it on QEMU firmware;
# `make test` runs the host tests and the firmware tests. Both install what is
# missing first.
ARCH ?= ia32
# `make test` covers both architectures unless ARCH is given.
TEST_ARCHS ?= $(if $(filter command line environment,$(origin ARCH)),$(ARCH),ia32 x64)
BUILD := build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20

.PHONY: all deps image images host run test clean

all: image

deps:
	@scripts/install-deps.sh

$(BUILD)/%/build.ninja: | deps
	@cmake -S . -B $(BUILD)/$* -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/uefi-$*.cmake >/dev/null

# Build output goes to stderr, so that `make run` prints the application's text alone.
image: deps $(BUILD)/$(ARCH)/build.ninja
	@ninja -C $(BUILD)/$(ARCH) --quiet >&2

images: deps $(foreach A,$(TEST_ARCHS),$(BUILD)/$(A)/build.ninja)
	@for a in $(TEST_ARCHS); do ninja -C $(BUILD)/$$a --quiet >&2 || exit 1; done

# RUN_FLAGS go to the runner (--keep DIR, --timeout S, ...), ARGS to the image.
run: image
	@tools/glyphdump-run --arch $(ARCH) $(RUN_FLAGS) $(if $(ARGS),-- $(ARGS))

host: deps
	@cmake -S . -B $(BUILD)/host -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
	  -DFUZZ_SECONDS=$(FUZZ_SECONDS) "-DFIRMWARE_ARCHS=$(subst $(eval) ,;,$(strip $(TEST_ARCHS)))" >/dev/null
	@ninja -C $(BUILD)/host --quiet >&2

test: images host
	cd $(BUILD)/host && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)

# Signs the image for Secure Boot: make sign KEY=db.key CERT=db.crt [ARCH=x64]
SIGNED := $(BUILD)/$(ARCH)/signed/GlyphDump.efi
.PHONY: sign
sign: image
	@if [ -z "$(KEY)" ] || [ -z "$(CERT)" ]; then \
	  echo "make sign needs KEY=<private key> CERT=<certificate>, both PEM" >&2; exit 2; fi
	@mkdir -p $(dir $(SIGNED))
	sbsign --key "$(KEY)" --cert "$(CERT)" --output $(SIGNED) $(BUILD)/$(ARCH)/GlyphDump.efi

# Longer fuzzing runs: make fuzz [FUZZ_LONG_SECONDS=600]; the corpus stays in
# build/host/fuzz-corpus and anything found in build/host/fuzz-artifacts.
FUZZ_LONG_SECONDS ?= 300
.PHONY: fuzz
fuzz:
	$(MAKE) --no-print-directory host FUZZ_SECONDS=$(FUZZ_LONG_SECONDS)
	cd $(BUILD)/host && ctest -R '^fuzz[.]' --output-on-failure -j 2

# clang-tidy and cppcheck over our sources, with the checks in .clang-tidy and scripts/lint.sh.
.PHONY: lint
lint: host image
	scripts/lint.sh

# Figures: image sizes, host cost of Print and the report, firmware boot times.
.PHONY: bench
bench: images host
	scripts/bench.py $(TEST_ARCHS)
