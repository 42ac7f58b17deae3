// Texts of the page. Until the translations arrive every language shows the
// Turkish base texts; a missing key shows the key itself.
(function (root) {
  'use strict';
  const TR = {
    'nav.dashboard': 'Ana Sayfa', 'nav.connections': 'Baglantilar', 'nav.devices': 'Cihazlar',
    'nav.store': 'Magaza', 'nav.settings': 'Ayarlar', 'nav.account': 'Hesap',
    'sidebar.login': 'Giris Yap', 'sidebar.pin': 'Eslesme PIN', 'sidebar.pinHidden': 'PIN gizli',
    'header.help': 'Yardim', 'header.online': 'Cevrimici', 'header.localOnly': 'Yerel Ag',
    'header.remoteOnly': 'Yalnizca Uzak', 'header.offline': 'Cevrimdisi',
    'header.devicesConnected': '{count} cihaz bagli', 'header.viewConnections': 'Aktif baglantilari goster',
    'header.deviceId': 'Cihaz ID', 'header.copyId': 'ID kopyala', 'header.copied': 'Kopyalandi',
    'header.connectPlaceholder': 'Baglanilacak cihaz ID', 'header.connect': 'Baglan',
    'header.connecting': 'Baglaniyor...', 'header.noId': 'ID henuz yok',
    'connection.requestTitle': 'Baglanti Istegi', 'connection.requestVpnTitle': 'VPN Baglanti Istegi',
    'connection.requestMessage': '{name} baglanmak istiyor',
    'connection.requestVpnMessage': '{name} bir VPN baglantisi kurmak istiyor. Izin verirseniz bu cihaz aginiza katilir.',
    'connection.reject': 'Reddet', 'connection.accept': 'Kabul Et', 'connection.failed': 'Baglanti kurulamadi',
    'dashboard.pairing': 'Eslesme', 'dashboard.pinExpires': 'Kalan sure', 'dashboard.copyPin': 'PIN kopyala',
    'dashboard.qr': 'QR kod', 'dashboard.qrUnavailable': 'QR kod su an yok', 'dashboard.paired': 'Eslesmis cihazlar',
    'dashboard.allDevices': 'Tum cihazlar', 'dashboard.noPaired': 'Henuz eslesmis cihaz yok',
    'connections.active': 'Aktif baglantilar', 'connections.noActive': 'Aktif baglanti yok',
    'connections.online': 'Cevrimici cihazlar', 'connections.noOnline': 'Cevrimici cihaz yok',
    'connections.recent': 'Son baglantilar', 'connections.noRecent': 'Son baglanti yok',
    'devices.title': 'Eslesmis cihazlar', 'devices.none': 'Eslesmis cihaz yok', 'devices.back': 'Geri',
    'devices.cloudSync': 'Bulut esitleme', 'devices.on': 'Acik', 'devices.off': 'Kapali',
    'devices.cloudReviewTitle': 'Yeni cihazlar', 'devices.cloudReviewBody': 'Hesabinizda {count} yeni cihaz var.',
    'store.title': 'Magaza', 'store.empty': 'Magazada modul yok', 'store.unavailable': 'Magaza su an kullanilamiyor',
    'help.title': 'Yardim', 'help.tickets': 'Destek talepleri', 'help.noTickets': 'Destek talebi yok',
    'help.loading': 'Yukleniyor...', 'help.back': 'Geri', 'help.replyToast': 'Talebiniz yanitlandi',
    'help.replyToastMsg': '#{id} numarali talep yanitlandi.', 'help.unavailable': 'Destek talepleri alinamadi',
    'settings.title': 'Ayarlar', 'settings.general': 'Genel', 'settings.network': 'Ag', 'settings.security': 'Guvenlik',
    'settings.screen': 'Ekran', 'settings.audio': 'Ses', 'settings.fileManager': 'Dosya Yoneticisi',
    'settings.clipboard': 'Pano', 'settings.permissions': 'Izinler', 'settings.appearance': 'Gorunum',
    'settings.reset': 'Sifirla', 'settings.resetAll': 'Tum ayarlari sifirla', 'settings.resetTitle': 'Ayarlar sifirlansin mi?',
    'settings.resetBody': 'Tum ayarlar varsayilan degerlerine doner.', 'settings.resetDone': 'Ayarlar sifirlandi',
    'settings.saveFailed': 'Ayarlar kaydedilemedi', 'settings.deviceName': 'Cihaz adi', 'settings.language': 'Dil',
    'settings.autoStart': 'Oturum acilinca baslat', 'settings.autoUpdateCheck': 'Guncellemeleri denetle',
    'settings.wsPort': 'WebSocket portu', 'settings.udpPort': 'UDP portu', 'settings.discovery': 'Yerel agda bulunabilir',
    'settings.allowPairing': 'Eslesmeye izin ver', 'settings.pinDuration': 'PIN suresi (sn)',
    'settings.pinVisible': 'PIN goster', 'settings.bruteForce': 'Hatali PIN siniri',
    'settings.defaultQuality': 'Varsayilan kalite', 'settings.defaultFps': 'Varsayilan FPS',
    'settings.audioShare': 'Sesi paylas', 'settings.audioQuality': 'Ses kalitesi', 'settings.audioPlay': 'Gelen sesi cal',
    'settings.enabled': 'Etkin', 'settings.wakeOnLan': 'Ag uzerinden uyandirma',
    'settings.wakeReady': 'Hazir', 'settings.wakeNotReady': 'Hazir degil', 'settings.unavailable': 'Okunamadi', 'settings.notLoaded': 'Ayarlar okunamadi',
    'settings.theme': 'Tema', 'settings.themeDark': 'Koyu', 'settings.themeLight': 'Acik', 'settings.themeSystem': 'Sistem',
    'settings.accent': 'Vurgu rengi', 'settings.encoders': 'Kodlayicilar', 'settings.noPermissions': 'Izin bilgisi yok',
    'settings.historyLimit': 'Gecmis siniri', 'settings.deleteMode': 'Silme bicimi', 'settings.roots': 'Izinli klasorler',
    'account.title': 'Hesap', 'account.email': 'E-posta', 'account.password': 'Parola', 'account.login': 'Giris Yap',
    'account.logout': 'Cikis Yap', 'account.totpRequired': 'Iki adimli dogrulama gerekli', 'account.sessions': 'Oturumlar',
    'account.logoutFailed': 'Cikis yapilamadi', 'account.currentPasswordPlaceholder': 'Mevcut parola',
    'store.confirmPasswordPlaceholder': 'Parola', 'store.confirmTotpPlaceholder': '6 haneli kod',
    'store.map.hint': 'Bir adres secin veya yazin',
    'auth.sessionRevoked': 'Oturumunuz baska bir cihazdan kapatildi', 'auth.linkSignedIn': 'Giris yapildi',
    'update.available': 'Guncelleme var', 'update.upToDate': 'Uygulama guncel', 'update.failed': 'Guncelleme denetlenemedi',
    'common.cancel': 'Vazgec', 'common.ok': 'Tamam', 'common.later': 'Sonra', 'common.error': 'Hata',
  };
  let lang = 'tr';

  function t(key, params) {
    let s = Object.prototype.hasOwnProperty.call(TR, key) ? TR[key] : key;
    if (params) {
      s = s.replace(/\{(\w+)\}/g, (m, k) => (Object.prototype.hasOwnProperty.call(params, k) ? String(params[k]) : m));
    }
    return s;
  }
  function setLanguage(l) { lang = l || 'tr'; }
  function resolveUiLang(v) {
    if (v && v !== 'auto') return v;
    const nav = (root.navigator && root.navigator.language) || 'en';
    const base = nav.toLowerCase().split(/[-_]/)[0];
    return ['tr', 'en', 'de', 'es', 'fr'].includes(base) ? base : 'en';
  }

  const api = { t, setLanguage, resolveUiLang, language: () => lang };
  root.TalvenorI18n = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
