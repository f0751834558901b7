#!/usr/bin/env bash
# flashwright's desktop entry, AppStream metainfo and MIME type pass their validators, and they
# agree: the entry opens the MIME type, which takes both package extensions.
#   desktop_files_test.sh DESKTOP_SOURCE_DIR METAINFO
set -euo pipefail
dir=$1 metainfo=$2
id=com.tarkon.flashwright
fail() {
    echo "desktop files: $*" >&2
    exit 1
}
out=$(desktop-file-validate "$dir/$id.desktop" 2>&1) || fail "desktop-file-validate: $out"
[[ -z $out ]] || fail "desktop-file-validate warns: $out"
out=$(appstreamcli validate --no-net --pedantic "$metainfo" 2>&1) || fail "appstreamcli validate: $out"
xmllint --noout "$dir/$id.mime.xml" "$dir/$id.svg" 2>&1 || fail "the MIME type or the icon is not well-formed XML"

# The MIME database built from the type alone knows both extensions.
work=$(mktemp -d "${TMPDIR:-/tmp}/korax-desktop-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/mime/packages"
cp "$dir/$id.mime.xml" "$work/mime/packages/$id.xml"
update-mime-database "$work/mime" 2>&1 || fail "update-mime-database refuses the MIME type"
type=$(sed -n 's/.*mime-type type="\([^"]*\)".*/\1/p' "$dir/$id.mime.xml")
for extension in sesw tkesw; do
    grep -qx "$type:\*\.$extension" "$work/mime/globs" || fail "*.$extension is not $type: $(cat "$work/mime/globs")"
done
grep -qx "MimeType=$type;" "$dir/$id.desktop" || fail "the desktop entry does not open $type"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "the metainfo names another desktop entry"
echo "desktop files: valid and in agreement"
