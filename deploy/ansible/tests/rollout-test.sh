#!/usr/bin/env bash
# The rollout role for real, with Debian's ansible: four inventory hosts that all run on this
# machine (ansible_connection=local), each with its own simulated bus, component registry, state
# folder and driver lock, and one or two korax3300-sim mainframes started here; the suite
# installed by the role from its Debian package, the package-signing key trusted by the role,
# a signed firmware package rolled out. ws3's mainframe takes none of the upload's bytes, so its
# run fails.
#
# Checked: ansible-lint finds nothing; --check changes no mainframe and reports what would be
# upgraded; the real run takes ws1 alone first (the canary), then ws2 and ws3 together, and
# stops there (ws3's failure is 50 % of its batch, over the playbook's 25 %), so ws4 is never
# run; the summary on the controller says all of that; every mainframe of ws1 and ws2 runs the
# new firmware, ws3's and ws4's the old; and the password, kept in Ansible Vault, appears in
# no output and no file.
#
# It installs a package, so it runs as root and never from ctest; CI runs it after the
# package test. Whatever happens, the trap ends the simulators and purges the package.
#   deploy/ansible/tests/rollout-test.sh            builds the package, then tests
#   deploy/ansible/tests/rollout-test.sh FILE.deb   with that package
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ansible_dir=$(dirname "$here")
top=$(cd "$ansible_dir/../.." && pwd)
if [[ $(id -u) -ne 0 ]]; then
    exec sudo --preserve-env=PACKAGE_BUILD_DIR,SOURCE_DATE_EPOCH "$0" "$@"
fi
export DEBIAN_FRONTEND=noninteractive
say() { printf '\n== rollout test: %s\n' "$*"; }
fail() {
    echo "rollout test: FAILED: $*" >&2
    exit 1
}

package=korax3300-suite
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    fail "$package is installed on this machine already; the test would replace and purge it"
fi
deb=${1:-}
if [[ -z $deb ]]; then
    say "build the package"
    deb=$("$top/scripts/package.sh" | tail -n 1)
fi
deb=$(realpath "$deb")
build=$(dirname "$(dirname "$deb")")
[[ -x $build/bin/vsstool ]] || fail "no vsstool beside the package in $build/bin"

work=$(mktemp -d /tmp/korax3300-rollout-test.XXXXXX)
chmod 700 "$work"
packages_before=$(dpkg-query -W -f='${Package}\n' | sort)
sim_pids=()
cleanup() {
    local status=$?
    set +e
    for pid in "${sim_pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${sim_pids[@]}"; do wait "$pid" 2>/dev/null; done
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
        apt-get purge -y -qq "$package" >/dev/null 2>&1 || dpkg --purge "$package" >/dev/null 2>&1
    fi
    added=$(comm -13 <(echo "$packages_before") <(dpkg-query -W -f='${Package}\n' | sort))
    # shellcheck disable=SC2086
    [[ -n $added ]] && apt-get purge -y -qq $added >/dev/null 2>&1
    rm -rf "$work"
    exit $status
}
trap cleanup EXIT

say "ansible-lint"
(cd "$ansible_dir" && ansible-lint --offline roles/korax3300_rollout playbooks/rollout.yml) || fail "ansible-lint reports errors"

# ---- The lab: four workstations on this machine ------------------------------------------------

secret="Vault-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s\n' "vault-key-$$-$RANDOM$RANDOM" >"$work/vault-pass"
hosts=(ws1 ws2 ws3 ws4)
declare -A mainframes=([ws1]="IES1100001" [ws2]="IES2100001 IES2100002" [ws3]="IES3100001" [ws4]="IES4100001")
for h in "${hosts[@]}"; do
    mkdir -m 700 -p "$work/$h/bus" "$work/$h/lock" "$work/$h/state" "$work/$h/keys"
    args=()
    first=1
    for s in ${mainframes[$h]}; do
        [[ $first == 1 ]] || args+=(--mainframe)
        first=0
        args+=(--serial "$s" --version 2.10.00100 --reboot-delay 500)
        # ws3's mainframe takes none of the bytes it is sent: the upload fails.
        [[ $h == ws3 ]] && args+=(--take 0)
    done
    "$build/bin/korax3300-sim" --simbus "$work/$h/bus" --control "$work/$h/sim.ctl" "${args[@]}" \
        >"$work/$h/sim.out" 2>"$work/$h/sim.log" &
    sim_pids+=($!)
done
for h in "${hosts[@]}"; do
    for _ in $(seq 600); do grep -q '^ready' "$work/$h/sim.out" 2>/dev/null && break; sleep 0.1; done
    grep -q '^ready' "$work/$h/sim.out" || fail "the simulator of $h did not get ready: $(cat "$work/$h/sim.log")"
done
# The firmware version a mainframe runs, from its simulator.
version_of() {
    python3 - "$work/$1/sim.ctl" "$2" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(("status %s\n" % sys.argv[2]).encode())
buf = b""
while not (buf.endswith(b"ok\n") or b"error:" in buf):
    chunk = s.recv(4096)
    if not chunk: break
    buf += chunk
for line in buf.decode().splitlines():
    if line.startswith("version="): print(line.split("=", 1)[1])
PY
}

say "a signed firmware package"
"$top/scripts/firmware-folder.sh" "$work/firmware" 16
"$build/bin/vsstool" pack "$work/upgrade.sesw" "$work/firmware" >/dev/null
"$build/bin/vsstool" keygen --unencrypted "$work/maker.key" "$work/maker.pub" >/dev/null
"$build/bin/vsstool" sign --key "$work/maker.key" "$work/upgrade.sesw" >/dev/null

# The inventory: every host on this machine, each with its own bus, registry, state and lock,
# the keys it trusts in a folder of its own, the machine-wide registry the package writes, and
# the driver's upgrader password from the vault (the workstation's driver setting; the
# program's own shipped password is not it, so the vault's password is what logs on).
mkdir -p "$work/inventory/group_vars" "$work/inventory/host_vars"
{
    echo "[korax3300_workstations]"
    printf '%s\n' "${hosts[@]}"
} >"$work/inventory/hosts.ini"
encrypted=$(printf '%s' "$secret" | ansible-vault encrypt_string --vault-password-file "$work/vault-pass" \
    --stdin-name korax3300_rollout_password 2>/dev/null)
cat >"$work/inventory/group_vars/korax3300_workstations.yml" <<EOF2
ansible_connection: local
ansible_python_interpreter: /usr/bin/python3
korax3300_rollout_become: false
korax3300_rollout_suite_deb: $deb
korax3300_rollout_package: $work/upgrade.sesw
korax3300_rollout_signing_keys: [$work/maker.pub]
korax3300_rollout_batch_options: [--require-signature, --settle, "2"]
$encrypted
EOF2
for h in "${hosts[@]}"; do
    cat >"$work/inventory/host_vars/$h.yml" <<EOF2
korax3300_rollout_staging_dir: $work/$h/staging
korax3300_rollout_keys_dir: $work/$h/keys
korax3300_rollout_environment:
  COMRT_REGISTRY: $work/$h/registry
  COMRT_SYSTEM_REGISTRY: /etc/comrt/registry
  KORAX3300_USB: simbus
  KORAX3300_SIMBUS: $work/$h/bus
  KORAX_LOCK_DIR: $work/$h/lock
  XDG_STATE_HOME: $work/$h/state
  XDG_CONFIG_HOME: $work/$h/config
  FLASHWRIGHT_KEYS_DIRS: $work/$h/keys
  FLASHWRIGHT_INSTANCE: Flashwright-$h-$$
  KORAX3300_UPGRADER_PASSWORD: "{{ korax3300_rollout_password }}"
EOF2
done

playbook() {
    (cd "$ansible_dir" && ANSIBLE_LOG_PATH="$work/ansible.log" ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 \
        ansible-playbook -v -i "$work/inventory/hosts.ini" --vault-password-file "$work/vault-pass" \
        -e korax3300_rollout_serial=2 "$@" playbooks/rollout.yml)
}
summary() { python3 -c "import json,sys; print(json.load(open(sys.argv[1]))$2)" "$1"; }

# ---- The rollout -------------------------------------------------------------------------------

say "ansible-playbook: the canary, then batches of 2"
rc=0
playbook -e korax3300_rollout_summary_dir="$work/summary" >"$work/rollout.out" 2>&1 || rc=$?
cat "$work/summary/summary.txt" 2>/dev/null || { cat "$work/rollout.out"; fail "no summary.txt was written"; }
[[ $rc -ne 0 ]] || { cat "$work/rollout.out"; fail "the rollout succeeded although ws3's upload fails"; }
s=$work/summary/summary.json
check() { python3 - "$s" "$@" <<'PY' || { cat "$work/rollout.out"; fail "the summary is not what the rollout did"; }
import json, sys
summary = json.load(open(sys.argv[1]))
hosts = {h["host"]: h for h in summary["hosts"]}
def expect(cond, why):
    if not cond:
        print("summary:", json.dumps(summary, indent=1)); sys.exit("not so: " + why)
expect([h["host"] for h in summary["hosts"]] == ["ws1", "ws2", "ws3", "ws4"], "every host is listed in inventory order")
expect(summary["dry_run"] is False, "the run is no dry run")
# The canary ran alone and first; ws2 and ws3 made the second batch; ws4 was never run.
expect(hosts["ws1"].get("batch") == ["ws1"], "ws1 ran alone")
expect(hosts["ws2"].get("batch") == ["ws2", "ws3"] and hosts["ws3"].get("batch") == ["ws2", "ws3"], "ws2 and ws3 ran together")
expect(hosts["ws1"].get("finished", "~") <= hosts["ws2"].get("started", "") and hosts["ws1"].get("finished", "~") <= hosts["ws3"].get("started", ""), "the canary finished before the next batch started")
expect(hosts["ws4"]["result"] == "not run" and hosts["ws4"]["exit_code"] is None, "ws4 was not run")
for h in ("ws1", "ws2", "ws3"):
    expect((hosts[h].get("signature") or {}).get("status") == "valid", h + " found the package's signature valid")
for h, serials in (("ws1", ["IES1100001"]), ("ws2", ["IES2100001", "IES2100002"])):
    r = hosts[h]
    expect(r["exit_code"] == 0, h + " succeeded")
    expect(sorted(m["serial"] for m in r["mainframes"]) == serials, h + " reports its mainframes")
    for m in r["mainframes"]:
        expect(m["result"] == "upgraded", h + " " + m["serial"] + " was upgraded")
        expect(all(i["version_after"] == "2.11.0200" for i in m["images"]) and m["images"], h + " " + m["serial"] + " reports the new version after its reboot")
r = hosts["ws3"]
expect(r["exit_code"] not in (0, None), "ws3 failed")
expect(r["mainframes"] and r["mainframes"][0]["result"] == "upload failed" and "load failed" in r["reason"], "ws3's mainframe failed its upload, with the reason")
PY
}
check
grep -q "IES3100001" "$work/rollout.out" || fail "the failing host's reason is not in the play's output"
for h in ws1 ws2; do
    for m in ${mainframes[$h]}; do
        v=$(version_of "$h" "$m")
        [[ $v == 2.11.00200 ]] || fail "$h's mainframe $m runs $v, not the package's 2.11.00200"
    done
done
for h in ws3 ws4; do
    v=$(version_of "$h" "${mainframes[$h]}")
    [[ $v == 2.10.00100 ]] || fail "$h's mainframe runs $v, not its old 2.10.00100"
done
echo "ws1 (canary) and ws2 upgraded, ws3 failed and stopped the rollout, ws4 not run"

# ---- --check: nothing changes, what would be upgraded is reported ------------------------------

say "ansible-playbook --check"
rc=0
playbook --check -e korax3300_rollout_summary_dir="$work/check-summary" >"$work/check.out" 2>&1 || rc=$?
cat "$work/check-summary/summary.txt" 2>/dev/null || { cat "$work/check.out"; fail "--check wrote no summary"; }
[[ $rc -eq 0 ]] || { cat "$work/check.out"; fail "--check failed (exit $rc)"; }
python3 - "$work/check-summary/summary.json" <<'PY' || { cat "$work/check.out"; fail "the --check summary is not what a dry run would do"; }
import json, sys
summary = json.load(open(sys.argv[1]))
hosts = {h["host"]: h for h in summary["hosts"]}
def expect(cond, why):
    if not cond:
        print("summary:", json.dumps(summary, indent=1)); sys.exit("not so: " + why)
expect(summary["dry_run"] is True, "the summary is of a dry run")
for h in ("ws1", "ws2"):
    expect(all(m["result"] == "up to date" for m in hosts[h]["mainframes"]) and hosts[h]["mainframes"], h + " is up to date")
for h in ("ws3", "ws4"):
    expect(all(m["result"] == "would upgrade" for m in hosts[h]["mainframes"]) and hosts[h]["mainframes"], h + " would be upgraded")
PY
for h in ws3 ws4; do
    v=$(version_of "$h" "${mainframes[$h]}")
    [[ $v == 2.10.00100 ]] || fail "--check changed $h's mainframe: it runs $v"
done
[[ -z $(ls -A "$work/ws4/keys") ]] || fail "--check installed keys on ws4: $(ls -A "$work/ws4/keys")"
echo "--check changed no mainframe, installed no key, and names ws3 and ws4 as would be upgraded"

# ---- The password --------------------------------------------------------------------------------

say "the vault's password appears in no output and no file"
leaks=$(grep -rlF -- "$secret" "$work" /var/log 2>/dev/null || true)
[[ -z $leaks ]] || fail "the password appears in: $leaks"
journalctl --version >/dev/null 2>&1 && journalctl --since "-10 min" 2>/dev/null | grep -qF -- "$secret" && fail "the password is in the journal"
echo "not found in the play's output and log, the summaries, the reports, the histories, the driver's logs or /var/log"
say "passed"
