'/bin/systemctl' disable --now 'app.talvenor.desktop.vpn-helper.socket' 2>/dev/null || true
'/bin/systemctl' stop 'app.talvenor.desktop.vpn-helper.service' 2>/dev/null || true
/bin/rm -f '/usr/local/libexec/app.talvenor.desktop.vpn-helper'
/bin/rm -f '/etc/systemd/system/app.talvenor.desktop.vpn-helper.socket'
/bin/rm -f '/etc/systemd/system/app.talvenor.desktop.vpn-helper.service'
/bin/rm -f '/run/app.talvenor.desktop.vpn-helper.sock'
'/bin/systemctl' daemon-reload 2>/dev/null || true
