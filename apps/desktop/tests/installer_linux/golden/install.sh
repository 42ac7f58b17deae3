set -e
'/bin/systemctl' stop 'app.talvenor.desktop.vpn-helper.socket' 'app.talvenor.desktop.vpn-helper.service' 2>/dev/null || true
/bin/mkdir -p '/usr/local/libexec'
/usr/bin/install -o root -g root -m 0700 '/opt/Tal'\''venor apps/talvenor-vpn-helper' '/usr/local/libexec/app.talvenor.desktop.vpn-helper.new'
[ "$(/usr/bin/sha256sum < '/usr/local/libexec/app.talvenor.desktop.vpn-helper.new' | /usr/bin/cut -d ' ' -f 1)" = '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef' ] || { /bin/rm -f '/usr/local/libexec/app.talvenor.desktop.vpn-helper.new'; exit 1; }
/bin/chmod 755 '/usr/local/libexec/app.talvenor.desktop.vpn-helper.new'
/bin/mv -f '/usr/local/libexec/app.talvenor.desktop.vpn-helper.new' '/usr/local/libexec/app.talvenor.desktop.vpn-helper'
/bin/echo W1VuaXRdCkRlc2NyaXB0aW9uPVRhbHZlbm9yIHR1bm5lbCBoZWxwZXIgc29ja2V0CgpbU29ja2V0XQpMaXN0ZW5TdHJlYW09L3J1bi9hcHAudGFsdmVub3IuZGVza3RvcC52cG4taGVscGVyLnNvY2sKRmlsZURlc2NyaXB0b3JOYW1lPXZwbgpTb2NrZXRVc2VyPTEwMDAKU29ja2V0TW9kZT0wNjAwCkFjY2VwdD1ubwpSZW1vdmVPblN0b3A9eWVzCgpbSW5zdGFsbF0KV2FudGVkQnk9c29ja2V0cy50YXJnZXQK | /usr/bin/base64 -d > '/etc/systemd/system/app.talvenor.desktop.vpn-helper.socket'
/bin/chown root:root '/etc/systemd/system/app.talvenor.desktop.vpn-helper.socket'
/bin/chmod 644 '/etc/systemd/system/app.talvenor.desktop.vpn-helper.socket'
/bin/echo W1VuaXRdCkRlc2NyaXB0aW9uPVRhbHZlbm9yIHR1bm5lbCBoZWxwZXIKUmVxdWlyZXM9YXBwLnRhbHZlbm9yLmRlc2t0b3AudnBuLWhlbHBlci5zb2NrZXQKQWZ0ZXI9YXBwLnRhbHZlbm9yLmRlc2t0b3AudnBuLWhlbHBlci5zb2NrZXQKCltTZXJ2aWNlXQpUeXBlPXNpbXBsZQpFeGVjU3RhcnQ9L3Vzci9sb2NhbC9saWJleGVjL2FwcC50YWx2ZW5vci5kZXNrdG9wLnZwbi1oZWxwZXIgLS1hbGxvd2VkLXVpZCAxMDAwCg== | /usr/bin/base64 -d > '/etc/systemd/system/app.talvenor.desktop.vpn-helper.service'
/bin/chown root:root '/etc/systemd/system/app.talvenor.desktop.vpn-helper.service'
/bin/chmod 644 '/etc/systemd/system/app.talvenor.desktop.vpn-helper.service'
/bin/rm -f '/run/app.talvenor.desktop.vpn-helper.sock'
'/bin/systemctl' daemon-reload
'/bin/systemctl' enable --now 'app.talvenor.desktop.vpn-helper.socket'
