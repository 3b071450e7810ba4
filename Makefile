# The two commands of the README:
#   make run   — install what is missing, build, start the local backend with
#                demo data, open the window
#   make test  — install what is missing, build, run every test
#   make install / make uninstall — the application for the current user
#                (scripts/install; README.md)
#   make deb   — the Debian package for the whole computer (scripts/build-deb)
SHELL := /bin/bash
export PATH := $(CURDIR)/.tools/node/node_modules/.bin:$(PATH)
JOBS ?= 2

.PHONY: run test install uninstall deb deps build-dev build-test test-host test-ui test-backend test-e2e bench clean

run: deps build-dev
	scripts/backend start --demo
	@if [ -n "$$DISPLAY" ] || [ -n "$$WAYLAND_DISPLAY" ]; then \
	  build/dev/harmonela_desktop; \
	else \
	  echo "Sem tela (DISPLAY vazio): abrindo sob Xvfb."; \
	  xvfb-run -a -s "-screen 0 1400x900x24" build/dev/harmonela_desktop; \
	fi

test: deps build-test test-host test-ui test-backend test-e2e

deps:
	scripts/install-deps

install: deps
	scripts/install

uninstall:
	scripts/install --uninstall

deb: deps
	JOBS=$(JOBS) scripts/build-deb

# Only what `make run` starts: the application and the backend stand-in
# (the dev preset configures no test suite at all).
build-dev:
	cmake --preset dev >/dev/null
	cmake --build build/dev -j$(JOBS) --target harmonela_desktop harmonela_backend_local

build-test:
	cmake --preset test >/dev/null
	cmake --build build/test -j$(JOBS)

test-host:
	ctest --test-dir build/test --output-on-failure -j$(JOBS)
	scripts/test-host-secrets build/test

test-ui:
	cd ui && npx tsc --noEmit -p . && npx vitest run && npm run --silent test:tz

test-backend:
	@if [ -x scripts/test-backend ]; then scripts/test-backend; else echo "no backend tests"; fi

test-e2e:
	cd tests && node --test --test-concurrency=1 e2e/

bench: build-test
	scripts/bench-startup

clean:
	rm -rf build
