#!/bin/bash
# The history page with 10,000 rows in the real window (not a test):
#   xvfb-run -a bench/history/window_bench.sh build/tests/shell/sealdesk-offline-testhost build/sealdesk-cmd
# Prints the medians of five page loads: the first table shown and a search
# answered (after the page's 300 ms typing pause), each beside list_documents
# alone sent through the same bridge in the same run, with their ratios.
set -u

app=$(realpath "$1")
cmd=$(realpath "$2")
watch=$(realpath "$(dirname "$0")/window_bench.js")
rows=${ROWS:-10000}

. "$(dirname "$0")/../../tests/checks.sh"
. "$(dirname "$0")/../../tests/window_env.sh"
window_tmp history-bench
private_home
idle_engine 600

# One user with $rows rows; the files of every other row exist.
reply=$(printf '%s\n' '{"id":1,"cmd":"register_user","args":{"payload":{"full_name":"Bench User","email":"bench@example.org","password":"correct horse 9"}}}' |
    "$cmd" 2> /dev/null)
user_id=$(sed -n 's/.*"user_id":\([0-9]*\).*/\1/p' <<< "$reply")
[ -n "$user_id" ] || { echo "registration failed: $reply" >&2; exit 1; }
signed=$HOME/Documents/CorvaneSealdesk/Signed
mkdir -p "$signed"
(cd "$signed" && seq 0 2 $((rows - 1)) | sed 's/.*/Invoice_&_signed.pdf/' | xargs touch)
sqlite3 "$db" "
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $rows - 1)
INSERT INTO documents (user_id, title, signed_path, sign_method, page_count, created_at, is_batch, file_count)
SELECT $user_id, 'Invoice_' || i, '$signed/Invoice_' || i || '_signed.pdf',
       CASE i % 3 WHEN 0 THEN 'Image' WHEN 1 THEN 'DSC Token' ELSE 'Image + DSC' END, 1 + i % 9,
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || i || ' minutes'), i % 50 = 0, 1 + (i % 50 = 0) * 4
FROM n;" || exit 1

cat > "$tmp/start.html" <<EOF
<!DOCTYPE html><html lang="en"><head><meta charset="UTF-8"></head><body><script>
localStorage.setItem('session_token', 'bench');
localStorage.setItem('user_id', '$user_id');
localStorage.setItem('user_name', 'Bench User');
sessionStorage.clear();
sessionStorage.setItem('bench_rounds', '${ROUNDS:-5}');
location.replace('history.html');
</script></body></html>
EOF
SEALDESK_TEST_PAGE=$tmp/start.html SEALDESK_TEST_SCRIPT=$watch "$app" > "$tmp/app.out" 2> "$tmp/app.err" &
app_pid=$!
disown "$app_pid"  # its end is ours, not worth a line
result=
for ((i = 0; i < 1800; i++)); do
    result=$(grep -a 'CONSOLE LOG BENCH ' "$tmp/app.err" | sed 's/.*CONSOLE LOG BENCH //')
    [ -n "$result" ] && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
done
[ -n "$result" ] || { echo "no figures; application output:" >&2; tail -n 30 "$tmp/app.err" >&2; exit 1; }

python3 - "$result" "$rows" <<'EOF'
import json, os, statistics, sys
rounds = json.loads(sys.argv[1])
m = lambda k: statistics.median(r[k] for r in rounds)
print(f"history page, {sys.argv[2]} rows, median of {len(rounds)} page loads (load average {os.getloadavg()[0]:.1f})")
print(f"  list_documents alone, no search      {m('listAll'):8.1f} ms")
print(f"  first table shown                    {m('firstTable'):8.1f} ms   x{m('firstTable') / m('listAll'):.2f} of list_documents"
      f"   ({rounds[0]['firstRows']} of {rounds[0]['total']} rows in the page)")
print(f"  list_documents alone, a search       {m('listSearch'):8.1f} ms")
print(f"  search answered (after the 300 ms)   {m('search'):8.1f} ms   x{m('search') / m('listSearch'):.2f} of list_documents"
      f"   ({m('typed'):.0f} ms from the keystroke; {m('frame'):.0f} ms of it the frame after the table went in)")
print(f"  within 250 ms: first table {'yes' if m('firstTable') <= 250 else 'NO'}, search {'yes' if m('search') <= 250 else 'NO'}")
EOF
