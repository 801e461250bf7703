# SPDX-License-Identifier: MIT
# Converts every IN/NAME.ppm into OUT/NAME.bin (the program file),
# OUT/NAME-preview.ppm (the preview) and OUT/NAME.log (the progress text),
# one vicfit process per picture, so that make -j runs as many side by side
# as it is given jobs:
#
#   make -j"$(nproc)" -f docs/many.mk IN=pics OUT=vic VICFIT=build/vicfit
#
# A picture is converted again only when its .ppm is newer than its .bin.
# A picture whose run failed has no .bin and no preview, on a re-run too.
# make cannot handle file names with blanks; the xargs recipe in README.md can.

IN ?= pics
OUT ?= vic
VICFIT ?= vicfit

ifeq ($(abspath $(IN)),$(abspath $(OUT)))
  $(error IN and OUT must differ: the previews would be taken for new pictures)
endif

programs := $(patsubst $(IN)/%.ppm,$(OUT)/%.bin,$(wildcard $(IN)/*.ppm))

.PHONY: all
all: $(programs)

# The old outputs go first: vicfit leaves them untouched when a run fails,
# and they would pass for the outputs of this one.
$(OUT)/%.bin: $(IN)/%.ppm | $(OUT)
	rm -f $@ $(OUT)/$*-preview.ppm
	$(VICFIT) $(IN)/$* $(OUT)/$*-preview $@ 2>$(OUT)/$*.log

$(OUT):
	mkdir -p $@
